#include "api/request_body.hpp"

#include "core/json_limits.hpp"

namespace caldrix::httpvalidator {

Result<nlohmann::json> ParseJsonBody(std::string_view body) { return ParseUntrustedJson(body); }

}  // namespace caldrix::httpvalidator
