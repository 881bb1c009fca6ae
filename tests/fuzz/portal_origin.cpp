// A portal's origin as the client names it (from a page's originUrl or a
// share's url, and from the administrator's list): what is accepted is an
// https origin with nothing after the host and port, and names itself.
#include <string>

#include "fuzz_check.hpp"
#include "requests/portal_origin.hpp"

namespace {

using caldrix::fuzz::Require;

void CheckOrigin(const std::string& origin) {
  Require(origin.starts_with("https://"));
  Require(origin.find_first_of("/?#@\\%", 8) == std::string::npos);
  for (const char c : origin) Require(c < 'A' || c > 'Z');
  auto again = caldrix::requests::PortalOrigin(origin);
  Require(again.has_value() && *again == origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = caldrix::fuzz::Expand(data, size);
  if (auto origin = caldrix::requests::PortalOrigin(text)) CheckOrigin(*origin);
  const auto list = caldrix::requests::ParseApprovedPortals(text);
  Require(list.origins.size() <= caldrix::requests::kMaxApprovedListEntries);
  for (const auto& origin : list.origins) CheckOrigin(origin);
  return 0;
}
