#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.hpp"
#include "core/error.hpp"

// The values the credential operations derive from a portal credential.
namespace caldrix::requests {

// Entry i of the list, or entry 0 when the list has no entry i. The list
// must not be empty.
template <class T>
const T& pickCredential(const std::vector<T>& list, std::size_t i) {
  return i < list.size() ? list[i] : list.front();
}

// The portal's tunnel endpoint named by a credential: "<Url>:<Port>".
std::string downstreamAddress(const std::string& url, std::int64_t port);

// How long a trusted connection lasts: below 1 s means 8 hours, above 24
// hours is cut to 24 hours (`clamped` then tells the caller to warn).
struct SessionLifetime {
  std::chrono::seconds value;
  bool clamped = false;
};
inline constexpr std::chrono::seconds kDefaultSessionLifetime{8 * 3600};
inline constexpr std::chrono::seconds kMaxSessionLifetime{24 * 3600};
SessionLifetime trustedConnectionLifetime(std::int64_t declaredSeconds);

// The address part of a CIDR text ("10.8.0.5/24" -> "10.8.0.5"); any text
// that is not a valid CIDR comes back unchanged.
std::string addressOfAssignedIP(const std::string& assigned);

// RFC 3339 in local time with its offset, whole seconds ("Z" for UTC).
std::string formatRFC3339Local(std::chrono::system_clock::time_point t);

// The URL an SMB share is mounted from once its tunnel listens on
// `localAddress`: smb://<localAddress>/<share path>[?domain=..&spn=..].
std::string smbMountURL(const std::string& localAddress, const std::string& shareUrl,
                        const std::string& domain, const std::string& spn);

// The createSession reply: the item's secret and the bulk's code.
struct SessionReply {
  std::string secret;
  std::string bulkCode;
  bool isSecretMaster = false;
};
Result<SessionReply> DecodeSessionReply(const std::string& body);

// The askCredential reply as a list of credentials.
Result<std::vector<records::WDCCredentialStructure>> decodeWDCCredentials(const std::string& body);
Result<std::vector<records::P2PCredentialStructure>> decodeP2PCredentials(const std::string& body);

}  // namespace caldrix::requests
