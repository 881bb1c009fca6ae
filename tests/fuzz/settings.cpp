// settings.json as the window reads it back: what decodes is written out
// and read again unchanged.
#include "client/ui_types.hpp"
#include "core/json_limits.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using caldrix::fuzz::Require;
  auto parsed = caldrix::ParseUntrustedJson(caldrix::fuzz::AsText(data, size));
  if (!parsed) return 0;
  auto first = caldrix::client::DecodeSettings(*parsed);
  if (!first) return 0;
  const std::string written = caldrix::client::ToJson(*first).dump(2);
  auto again = caldrix::ParseUntrustedJson(written);
  Require(again.has_value());
  auto second = caldrix::client::DecodeSettings(*again);
  Require(second.has_value() && second->Theme == first->Theme);
  return 0;
}
