// The case-insensitive record reader behind the page's bodies and the
// portal's credentials: whatever it accepts must survive being written out
// and read back unchanged.
#include <string>

#include "records/records.hpp"
#include "core/json_limits.hpp"
#include "fuzz_check.hpp"

namespace {

using caldrix::fuzz::Require;
namespace records = caldrix::records;

records::Json Reparse(const records::OrderedJson& j) { return records::Json::parse(j.dump()); }

template <class T, class Decode>
void RoundTrip(const records::Json& j, Decode decode) {
  auto first = decode(j);
  if (!first) return;
  auto second = decode(Reparse(records::ToJson(*first)));
  Require(second.has_value());
  Require(records::ToJson(*second).dump() == records::ToJson(*first).dump());
  if constexpr (requires(const T& a) { a == a; }) Require(*second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = caldrix::ParseUntrustedJson(caldrix::fuzz::AsText(data, size));
  if (!parsed) return 0;
  const records::Json& j = *parsed;
  RoundTrip<records::ScheduleEntry>(j, records::DecodeScheduleEntry);
  RoundTrip<records::Browser2ClientWDCBody>(j, records::DecodeWDCBody);
  RoundTrip<records::Browser2ClientP2PBody>(j, records::DecodeP2PBody);
  RoundTrip<records::Browser2ClientData>(j, records::DecodeData);
  RoundTrip<records::WDCCredentialStructure>(j, records::DecodeWDCCredential);
  RoundTrip<records::P2PCredentialStructure>(j, records::DecodeP2PCredential);
  // A stored status is the number that was sent, never a wrapped one.
  if (auto d = records::DecodeData(j); d && j.is_object()) {
    const records::Json* status = nullptr;
    for (const auto& [k, v] : j.items()) {
      if (k == "status" && !v.is_null()) status = &v;
    }
    if (status != nullptr && status->is_number_integer())
      Require(status->get<std::int64_t>() == static_cast<std::int64_t>(d->Status));
  }
  return 0;
}
