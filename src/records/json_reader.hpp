#pragma once

#include <string_view>

#include "core/json_fields.hpp"

namespace caldrix::records {

// Reads the fields of one record the way the browser's and the portal's
// records are read, with their error wording ("json: cannot decode ...").
class JsonReader : public JsonFieldReader {
 public:
  // `what` names the record in error texts, e.g. "Browser2ClientWDCBody".
  JsonReader(const nlohmann::json& j, std::string_view what);

  // A boolean carried as the JSON string "true" or "false".
  void QuotedBool(std::string_view key, bool& out);
};

}  // namespace caldrix::records
