#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

// Pure helpers of the mount daemon controller: names, URLs, option values.
namespace caldrix::rclonerc {

// The remote of one share, which also names its cache folder: "sf_" + 32
// hex digits of SHA-256 over the share's own address, the origin of the
// site that asked for it and the object id (the volume name instead when
// the object id is blank), each trimmed and length-prefixed. Stable for one
// share of one site across mounts and daemons, so files left waiting go
// to that share and to no other.
std::string remoteNameFor(std::string_view objID, std::string_view shareURL,
                          std::string_view origin, std::string_view volumeName);

bool isSmbURL(std::string_view url);

// The device name a mount of `volumeName` shows in the system's mount table
// ("caldrix:" and the name with everything but letters, digits, ".", "_"
// and "-" percent-encoded; a long name by its digest), so that any process
// can tell which volume a drive holds, whichever daemon mounted it.
std::string mountDeviceName(std::string_view volumeName);

// Percent-decoding; `plusIsSpace` for query values. Malformed escapes fail.
bool percentDecode(std::string_view in, bool plusIsSpace, std::string& out);

struct SmbURL {
  std::string host;
  std::string port;
  std::string path;  // decoded, without the leading "/"
  std::string domain;
  std::string spn;
};
// Parts of an smb:// URL; empty parts when it does not parse.
SmbURL parseSmbURL(std::string_view url);

// One RFC 4180 record without its line ending.
std::string encodeHeadersCSV(const std::vector<std::string>& fields);

// Cache mode names to the daemon's numbers; null for a blank mode; other
// texts pass through unchanged.
nlohmann::json cacheModeToRC(std::string_view mode);

// Integer value of a JSON number (or numeric text); 0 for anything else.
std::int64_t toInt(const nlohmann::json& value);

// Custom parameters separated by ";;", trimmed, blanks dropped.
std::vector<std::string> SplitCustomParams(std::string_view text);

// Go duration text ("72h", "1m30s", "1.5s", "300ms") in nanoseconds.
Result<std::int64_t> ParseGoDuration(std::string_view text);
// The value to send for a duration option: nanoseconds when the text parses,
// the text unchanged otherwise (the daemon then reports what it dislikes).
nlohmann::json durationToRC(std::string_view text);

// The user's cache folder for the daemon: $XDG_CACHE_HOME (or ~/.cache)
// /CaldrixClient/vfs-cache.
std::string DefaultCacheDir();

// Start parameters of the daemon.
struct Seed {
  std::map<std::string, std::string> Headers;
  std::string ClientCertFile;
  std::string ClientCertKey;
  std::string LogLevel;
  std::string Timeout;
  std::vector<std::string> CustomParams;
};

// The daemon's command line without the program and without the custom
// parameters. A command line is readable by every local user, so neither
// the rc password (it travels in RCLONE_RC_PASS) nor the seed's headers (the
// device's details: they go with each WebDAV remote, RemoteHeaders) are on it.
// The "headers" value of a WebDAV remote: the seed's headers, then the
// share's secret as "x-secret" when there is one; empty when there is none.
std::string RemoteHeaders(const std::map<std::string, std::string>& seedHeaders,
                          const std::string& secret);

std::vector<std::string> buildBaseArgs(const Seed& seed, const std::string& addr,
                                       const std::string& user, const std::string& cacheDir);

}  // namespace caldrix::rclonerc
