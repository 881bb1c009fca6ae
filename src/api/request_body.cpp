#include "api/request_body.hpp"

#include <set>
#include <string>
#include <vector>

#include "core/json_limits.hpp"

namespace caldrix::api {

// A page's JSON.stringify never writes a byte-order mark nor a key twice.
// Both are refused rather than read one way here and another way by
// whatever else looks at the call: with a repeated key, which one counts is
// a parser's choice.
Result<nlohmann::json> ParseJsonBody(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return Fail("a byte-order mark before JSON");
  if (auto depth = CheckJsonDepth(body); !depth) return Fail(depth.error());
  using Event = nlohmann::json::parse_event_t;
  std::vector<std::set<std::string, std::less<>>> open;
  bool repeated = false;
  const auto watch = [&](int, Event event, nlohmann::json& parsed) {
    if (event == Event::object_start) {
      open.emplace_back();
    } else if (event == Event::object_end) {
      open.pop_back();
    } else if (event == Event::key && !repeated) {
      repeated = !open.back().insert(parsed.get<std::string>()).second;
    }
    return true;
  };
  try {
    auto doc = nlohmann::json::parse(body, watch);
    if (repeated) return Fail("a key appears twice in one object");
    return doc;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace caldrix::api
