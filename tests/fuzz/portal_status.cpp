// The error text built from a portal's refusal (a reply outside 200..299):
// the status always leads it, the portal's message follows only when the
// body is a JSON object (or null), and whatever the body, the text stays
// short enough for the window and the log and is valid UTF-8.
#include <string>

#include "core/json_limits.hpp"
#include "fuzz_check.hpp"
#include "requests/portal_status.hpp"

namespace {

using caldrix::fuzz::Require;
using Json = nlohmann::json;

// Room for the fixed words, the status and a message cut to its bound.
constexpr std::size_t kMaxErrorText = 2048;

bool ValidUtf8(const std::string& s) {
  try {
    (void)Json(s).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes of status (little-endian), the rest is the body, with runs
  // (see Expand) so that short inputs make long messages.
  if (size < 2) return 0;
  const int status = data[0] | (data[1] << 8);
  const std::string body = caldrix::fuzz::Expand(data + 2, size - 2);

  const std::string text = caldrix::requests::nonOkStatusError(status, body).Text();
  const std::string prefix = "Received non-200 status code: " + std::to_string(status);
  Require(text.size() <= kMaxErrorText);
  Require(text.starts_with(prefix));

  const Json parsed = caldrix::ParseOrDiscarded(body);
  const bool readable = !parsed.is_discarded() && (parsed.is_object() || parsed.is_null());
  if (!readable) {
    Require(text == prefix);
    return 0;
  }
  if (text == prefix) return 0;  // a member of the wrong type
  const std::string lead = prefix + ", message: ";
  Require(text.starts_with(lead));
  Require(ValidUtf8(text));
  // The message is the portal's own, or the start of it when it is long.
  const auto it = parsed.is_object() ? parsed.find("message") : parsed.end();
  if (it != parsed.end() && it->is_string()) {
    const std::string message = it->get<std::string>();
    const std::string shown = text.substr(lead.size());
    Require(shown == message || (message.size() > shown.size() && shown.ends_with("…") &&
                                 message.starts_with(shown.substr(0, shown.size() - 3))));
  }
  return 0;
}
