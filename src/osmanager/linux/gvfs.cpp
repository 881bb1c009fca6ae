/*
 * Turns share URLs into gio mount locations and finds the folder under the gvfs FUSE root that
 * shows a mounted location. GioLocationFor and GioAnswers prepare the gio call. FindGvfsFolder
 * parses each root entry name into a mount type plus percent-decoded keys. It matches those keys
 * against the location's host, port and either the SMB share or the WebDAV prefix. It then appends
 * the URL's remaining path through joined, which refuses dot segments and NUL bytes.
 */
#include "osmanager/linux/gvfs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>

#include "core/text.hpp"
#include "core/xdg_dirs.hpp"
#include "rclonerc/params.hpp"

namespace caldrix::osmanager {
namespace {

std::string schemeOf(std::string_view url) {
  const std::size_t end = url.find("://");
  return end == std::string_view::npos ? std::string() : text::ToLower(url.substr(0, end));
}

struct MountName {
  std::string type;
  std::map<std::string, std::string> keys;
};

// "type:key=value,key=value" with escaped values; nullopt when malformed.
std::optional<MountName> parseMountName(std::string_view name) {
  const std::size_t colon = name.find(':');
  // A leading colon would mean an empty type, so it is refused like a missing colon.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  MountName out{std::string(name.substr(0, colon)), {}};
  for (const std::string& pair : text::Split(name.substr(colon + 1), ',')) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string value;
    if (!rclonerc::percentDecode(std::string_view(pair).substr(eq + 1), false, value))
      return std::nullopt;
    // Keys are lowercased so that lookups with "server" or "prefix" match regardless of case; a
    // repeated key keeps its last value.
    out.keys[text::ToLower(pair.substr(0, eq))] = value;
  }
  return out;
}

std::string keyOr(const MountName& m, const std::string& key, std::string fallback = {}) {
  const auto it = m.keys.find(key);
  return it == m.keys.end() ? fallback : it->second;
}

bool samePort(std::string_view a, std::string_view b, std::string_view defaultPort) {
  // An empty port stands for the default, so for SMB "" and "445" match each other.
  return (a.empty() ? defaultPort : a) == (b.empty() ? defaultPort : b);
}

// The path below the mount's prefix, or nullopt when the path lies outside.
std::optional<std::string> below(std::string_view prefix, std::string_view path) {
  std::string p(prefix);
  while (p.starts_with('/')) p.erase(0, 1);
  while (p.ends_with('/')) p.pop_back();
  // A prefix of "/" or "" holds every path. Prefix "/dav" holds path "dav/a/b" as "a/b", and holds
  // path "dav" itself as the empty string.
  if (p.empty()) return std::string(path);
  if (path == p) return std::string();
  // The trailing "/" keeps prefix "dav" from matching the path "davx/a".
  if (path.starts_with(p + "/")) return std::string(path.substr(p.size() + 1));
  return std::nullopt;
}

// The folder `sub` below the mount's entry; nullopt when a "." or ".."
// would lead elsewhere or a NUL would cut the path short (the share URL's
// path is decoded text from outside).
std::optional<std::string> joined(const std::string& entry, std::string_view sub) {
  std::string out = entry;
  for (const std::string& part : text::Split(sub, '/')) {
    if (part == "." || part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
    // Empty parts from doubled or trailing slashes add nothing.
    if (!part.empty()) out += "/" + part;
  }
  return out;
}

}  // namespace

std::string GioLocationFor(std::string_view shareUrlIn) {
  const std::string_view url = text::TrimSpace(shareUrlIn);
  const std::string scheme = schemeOf(url);
  const std::string rest(url.substr(scheme.empty() ? 0 : scheme.size()));
  if (scheme == "http") return "dav" + rest;
  if (scheme == "https") return "davs" + rest;
  return std::string(url);
}

std::string GioAnswers(std::string_view location, std::string_view user,
                       std::string_view password) {
  std::string answers = std::string(user) + "\n";
  // SMB gets a blank line for the domain prompt: user "u" and password "p" give "u\n\np\n" on SMB
  // and "u\np\n" otherwise.
  if (rclonerc::isSmbURL(location)) answers += "\n";
  return answers + std::string(password) + "\n";
}

std::optional<std::string> FindGvfsFolder(const std::vector<std::string>& entries,
                                          std::string_view locationIn) {
  const std::string_view location = text::TrimSpace(locationIn);
  const std::string scheme = schemeOf(location);
  const rclonerc::SmbURL url = rclonerc::parseSmbURL(location);
  // Without a host, no entry could match.
  if (url.host.empty()) return std::nullopt;
  const std::string host = text::ToLower(url.host);

  std::optional<std::string> best;
  std::size_t bestPrefix = 0;
  for (const std::string& entry : entries) {
    const auto m = parseMountName(entry);
    if (!m) continue;
    if (scheme == "smb" && m->type == "smb-share") {
      const std::size_t slash = url.path.find('/');
      const std::string share = url.path.substr(0, slash);
      // Path "docs/a/b" splits into share "docs" and sub "a/b"; a path without a slash is all
      // share and no sub.
      const std::string sub = slash == std::string::npos ? "" : url.path.substr(slash + 1);
      // The first matching SMB entry ends the search at once. Share names compare without case,
      // and an empty share never matches.
      if (text::ToLower(keyOr(*m, "server")) == host && !share.empty() &&
          text::EqualFold(keyOr(*m, "share"), share) && samePort(keyOr(*m, "port"), url.port, "445"))
        return joined(entry, sub);
    } else if ((scheme == "dav" || scheme == "davs") && m->type == "dav") {
      const bool ssl = scheme == "davs";
      if (text::ToLower(keyOr(*m, "host")) != host || keyOr(*m, "ssl") != (ssl ? "true" : "false") ||
          !samePort(keyOr(*m, "port"), url.port, ssl ? "443" : "80"))
        continue;
      // Several mounts of one server: the one with the longest prefix holding the path.
      const std::string prefix = keyOr(*m, "prefix", "/");
      const auto sub = below(prefix, url.path);
      // A later mount replaces the best one only when its prefix is strictly longer, so ties keep
      // the entry listed first.
      if (!sub || (best && prefix.size() <= bestPrefix)) continue;
      const auto folder = joined(entry, *sub);
      // A refused sub-path ends the whole search with nullopt rather than trying other mounts.
      if (!folder) return std::nullopt;
      best = folder;
      bestPrefix = prefix.size();
    }
  }
  return best;
}

std::string GvfsRoot() {
  // Without a runtime dir, the path is built from the real uid of this process.
  if (const std::string r = UserRuntimeDir(); !r.empty()) return r + "/gvfs";
  return "/run/user/" + std::to_string(getuid()) + "/gvfs";
}

}  // namespace caldrix::osmanager
