// The portal's replies to createSession and askCredential (the ping's reply
// body is not read). What decodes must be written out and read back the same.
#include <string>

#include "records/records.hpp"
#include "fuzz_check.hpp"
#include "requests/credential_values.hpp"

namespace {

using caldrix::fuzz::Require;
namespace records = caldrix::records;

template <class T>
std::string AsList(const std::vector<T>& list) {
  records::OrderedJson arr = records::OrderedJson::array();
  for (const auto& c : list) arr.push_back(records::ToJson(c));
  return arr.dump();
}

template <class Decode>
void RoundTrip(const std::string& body, Decode decode) {
  auto first = decode(body);
  if (!first) return;
  auto second = decode(AsList(*first));
  Require(second.has_value() && *second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(caldrix::fuzz::AsText(data, size));
  (void)caldrix::requests::DecodeSessionReply(body);
  RoundTrip(body, caldrix::requests::decodeWDCCredentials);
  RoundTrip(body, caldrix::requests::decodeP2PCredentials);
  return 0;
}
