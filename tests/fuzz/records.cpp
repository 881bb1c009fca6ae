// The case-insensitive record reader behind the page's bodies and the
// portal's credentials: whatever it accepts must survive being written out
// and read back unchanged.
#include <string>

#include "common/records.hpp"
#include "core/json_limits.hpp"
#include "fuzz_check.hpp"

namespace {

using caldrix::fuzz::Require;
namespace common = caldrix::common;

common::Json Reparse(const common::OrderedJson& j) { return common::Json::parse(j.dump()); }

template <class T, class Decode>
void RoundTrip(const common::Json& j, Decode decode) {
  auto first = decode(j);
  if (!first) return;
  auto second = decode(Reparse(common::ToJson(*first)));
  Require(second.has_value());
  Require(common::ToJson(*second).dump() == common::ToJson(*first).dump());
  if constexpr (requires(const T& a) { a == a; }) Require(*second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = caldrix::ParseUntrustedJson(caldrix::fuzz::AsText(data, size));
  if (!parsed) return 0;
  const common::Json& j = *parsed;
  RoundTrip<common::ScheduleEntry>(j, common::DecodeScheduleEntry);
  RoundTrip<common::Browser2ClientWDCBody>(j, common::DecodeWDCBody);
  RoundTrip<common::Browser2ClientP2PBody>(j, common::DecodeP2PBody);
  RoundTrip<common::Browser2ClientData>(j, common::DecodeData);
  RoundTrip<common::WDCCredentialStructure>(j, common::DecodeWDCCredential);
  RoundTrip<common::P2PCredentialStructure>(j, common::DecodeP2PCredential);
  // A stored status is the number that was sent, never a wrapped one.
  if (auto d = common::DecodeData(j); d && j.is_object()) {
    const common::Json* status = nullptr;
    for (const auto& [k, v] : j.items()) {
      if (k == "status" && !v.is_null()) status = &v;
    }
    if (status != nullptr && status->is_number_integer())
      Require(status->get<std::int64_t>() == static_cast<std::int64_t>(d->Status));
  }
  return 0;
}
