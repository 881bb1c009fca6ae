#include "requests/portal_status.hpp"

#include "records/json_reader.hpp"
#include "core/json_limits.hpp"

namespace caldrix::requests {
namespace {

// The portal's message reaches the window and the log; a reply body may be
// megabytes long, so only its start is shown.
constexpr std::size_t kMaxPortalMessageBytes = 1024;

// `message` is valid UTF-8 (the JSON parser checked it); the cut never
// splits a character.
std::string Shortened(std::string message) {
  if (message.size() <= kMaxPortalMessageBytes) return message;
  std::size_t cut = kMaxPortalMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  message.resize(cut);
  return message + "…";
}

}  // namespace

Error nonOkStatusError(int status, const std::string& body) {
  const std::string prefix = "Received non-200 status code: " + std::to_string(status);
  const auto parsed = ParseOrDiscarded(body);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_null())) return Error::New(prefix);
  std::string message;
  records::JsonReader r(parsed, "ErrorReply");
  r.String("message", message);
  if (!r.Finish()) return Error::New(prefix);
  return Error::New(prefix + ", message: " + Shortened(std::move(message)));
}

}  // namespace caldrix::requests
