#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.hpp"

namespace caldrix::api {

// The call's body as one JSON value; the parser's text on failure.
Result<nlohmann::json> ParseJsonBody(std::string_view body);

}  // namespace caldrix::api
