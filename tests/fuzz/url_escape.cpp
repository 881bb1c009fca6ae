// The percent-encoder and the SMB mount URL built with it: what is encoded
// decodes back to the same bytes, and a mount URL parses back to its parts.
#include <string>
#include <vector>

#include "records/share_url.hpp"
#include "core/url_escape.hpp"
#include "fuzz_check.hpp"
#include "rclonerc/params.hpp"
#include "requests/credential_values.hpp"

namespace {

using caldrix::fuzz::Require;
namespace rc = caldrix::rclonerc;

void EncodeRoundTrip(std::string_view in) {
  std::string back;
  Require(rc::percentDecode(caldrix::url::PercentEncode(in), false, back) && back == in);
  Require(rc::percentDecode(caldrix::url::QueryEscape(in), true, back) && back == in);
  // Kept bytes pass through unencoded, so the round trip still holds when '+' is not one.
  Require(rc::percentDecode(caldrix::url::PercentEncode(in, "/$&,:;=@"), false, back) && back == in);
}

// Fields separated by NUL: share URL, domain, SPN; the local address is the
// client's own listener, so it is made from one byte of port.
void MountUrl(std::string_view in) {
  std::vector<std::string> parts(3);
  std::size_t field = 0;
  for (const char c : in) {
    if (c == '\0' && field < 2) {
      ++field;
    } else {
      parts[field] += c;
    }
  }
  const std::string port = std::to_string(1024 + (in.empty() ? 0 : static_cast<unsigned char>(in[0])));
  const bool v6 = !in.empty() && (in.back() & 1) != 0;
  const std::string local = (v6 ? "[::1]:" : "127.0.0.1:") + port;
  const std::string url = caldrix::requests::smbMountURL(local, parts[0], parts[1], parts[2]);
  const rc::SmbURL parsed = rc::parseSmbURL(url);
  Require(parsed.host == (v6 ? "::1" : "127.0.0.1"));
  Require(parsed.port == port);
  Require(parsed.path == caldrix::records::SmbSharePath(parts[0]));
  Require(parsed.domain == parts[1]);
  Require(parsed.spn == parts[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = caldrix::fuzz::AsText(data, size);
  EncodeRoundTrip(in);
  MountUrl(in);
  (void)rc::parseSmbURL(in);
  return 0;
}
