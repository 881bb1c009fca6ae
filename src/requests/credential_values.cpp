/*
 * Helpers for the values derived from portal credentials and replies. They build the endpoint text
 * and the session lifetime, cut the address out of CIDR text, and make local RFC 3339 stamps and
 * SMB mount URLs. They also decode the JSON of session and credential replies. Each helper works
 * only on its arguments, apart from the local time zone the stamp uses.
 */
#include "requests/credential_values.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>

#include "core/json_fields.hpp"
#include "records/json_reader.hpp"
#include "records/share_url.hpp"
#include "core/url_escape.hpp"
#include "core/json_limits.hpp"

namespace caldrix::requests {

std::string downstreamAddress(const std::string& url, std::int64_t port) {
  return url + ":" + std::to_string(port);
}

SessionLifetime trustedConnectionLifetime(std::int64_t declaredSeconds) {
  // Zero or negative values give the 8-hour default, and clamped stays false.
  if (declaredSeconds < 1) return {kDefaultSessionLifetime, false};
  if (declaredSeconds > kMaxSessionLifetime.count()) return {kMaxSessionLifetime, true};
  return {std::chrono::seconds(declaredSeconds), false};
}

std::string addressOfAssignedIP(const std::string& assigned) {
  const auto slash = assigned.find('/');
  if (slash == std::string::npos) return assigned;
  const std::string address = assigned.substr(0, slash);
  const std::string bits = assigned.substr(slash + 1);
  unsigned char buf[16];
  int maxBits = 0;
  // buf only receives the parsed bytes to test the address; its contents are never read.
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) {
    maxBits = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    maxBits = 128;
  } else {
    return assigned;
  }
  if (bits.empty() || bits.size() > 3) return assigned;
  int n = 0;
  for (const char c : bits) {
    if (c < '0' || c > '9') return assigned;
    n = n * 10 + (c - '0');
  }
  if (n > maxBits || (bits.size() > 1 && bits.front() == '0')) return assigned;
  return address;
}

std::string formatRFC3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  // tm_gmtoff is the zone's offset in seconds. For example, -19800 gives "-05:30".
  long offset = local.tm_gmtoff;
  // Any zone whose offset is zero at that moment is written as "Z".
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[24];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + zone;
}



std::string smbMountURL(const std::string& localAddress, const std::string& shareUrl,
                        const std::string& domain, const std::string& spn) {
  // The mount side decodes the path, so a share name with spaces or '%' survives.
  std::string url =
      "smb://" + localAddress + "/" + url::PercentEncode(records::SmbSharePath(shareUrl), "/$&+,:;=@");
  // Keys in sorted order, each only when it has a value.
  std::string query;
  if (!domain.empty()) query += "domain=" + url::QueryEscape(domain);
  // The domain always comes before spn, and '&' is added only when a domain came first.
  if (!spn.empty()) query += (query.empty() ? "" : "&") + std::string("spn=") + url::QueryEscape(spn);
  if (!query.empty()) url += "?" + query;
  return url;
}

Result<SessionReply> DecodeSessionReply(const std::string& body) {
  const auto j = ParseOrDiscarded(body);
  if (j.is_discarded()) return Fail("invalid character in session reply: not JSON");
  SessionReply reply;
  records::JsonReader r(j, "SessionReply");
  r.String("secret", reply.secret);
  r.String("bulkCode", reply.bulkCode);
  r.Bool("isSecretMaster", reply.isSecretMaster);
  // The reader's status is checked once, after all three fields have been read.
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return reply;
}

namespace {

template <class T, class Decode>
Result<std::vector<T>> decodeList(const std::string& body, const char* typeName, Decode decode) {
  const auto j = ParseOrDiscarded(body);
  if (j.is_discarded()) return Fail("invalid character in credentials reply: not JSON");
  // A JSON null gives an empty list. The callers then report that as empty credentials.
  if (j.is_null()) return std::vector<T>{};
  if (!j.is_array()) {
    return Fail("credentials reply is " + std::string(JsonKind(j)) + ", not a list of " +
                typeName);
  }
  std::vector<T> out;
  out.reserve(j.size());
  // The first entry that fails to decode fails the whole list.
  for (const auto& entry : j) {
    auto one = decode(entry);
    if (!one) return Fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

Result<std::vector<records::WDCCredentialStructure>> decodeWDCCredentials(const std::string& body) {
  return decodeList<records::WDCCredentialStructure>(body, "WDCCredentialStructure",
                                                    records::DecodeWDCCredential);
}

Result<std::vector<records::P2PCredentialStructure>> decodeP2PCredentials(const std::string& body) {
  return decodeList<records::P2PCredentialStructure>(body, "P2PCredentialStructure",
                                                    records::DecodeP2PCredential);
}

}  // namespace caldrix::requests
