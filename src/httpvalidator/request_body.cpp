/*
 * Parses a request body as JSON and turns any parse exception into a failed Result carrying its
 * message.
 */
#include "httpvalidator/request_body.hpp"

namespace caldrix::httpvalidator {

Result<nlohmann::json> ParseJsonBody(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace caldrix::httpvalidator
