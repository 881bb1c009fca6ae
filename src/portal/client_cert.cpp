/*
 * Finds the per-user configuration folder and the client certificate pair. GetClientCert walks the
 * folders from ClientCertCandidates in order and takes the first in which findCertPair sees both a
 * ".crt" and a ".key" file name. EnsureAppConfigDir creates only the parents of the configuration
 * folder and leaves the folder itself to EnsurePrivateDir.
 */
#include "portal/client_cert.hpp"

#include <algorithm>
#include <filesystem>

#include "records/share_url.hpp"
#include "core/command.hpp"
#include "core/private_files.hpp"
#include "core/text.hpp"
#include "core/xdg_dirs.hpp"

namespace caldrix::portal {
namespace fs = std::filesystem;

namespace {

// Go's default text form of a list of strings: "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  return "[" + text::Join(items, " ") + "]";
}

}  // namespace

Result<std::string> AppConfigDir() {
  auto base = UserConfigHome();
  if (!base) return Fail(base.error());
  return (fs::path(*base) / "CaldrixClient").string();
}

Result<std::string> EnsureAppConfigDir() {
  auto dir = AppConfigDir();
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(fs::path(*dir).parent_path(), ec);
  if (ec) return Fail(Error::FromCode(ec));
  // Only the folder itself is narrowed: parents may be shared folders. It
  // holds the client key, so a link or another user's folder is refused.
  if (auto st = EnsurePrivateDir(*dir); !st) return Fail(st.error());
  return dir;
}

Result<std::vector<std::string>> ClientCertCandidates(const std::string& envType) {
  if (envType == "dev") {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return FailWrap("failed to get current working directory", Error::FromCode(ec));
    // In "dev", only build/linux below the working directory is searched.
    return std::vector<std::string>{(cwd / "build" / "linux").string()};
  }
  auto exe = process::ExecutablePath();
  if (!exe) return FailWrap("failed to get executable path", exe.error());
  std::vector<std::string> dirs{fs::path(*exe).parent_path().string()};
  // If the configuration folder cannot be found, the two per-user folders are skipped silently
  // rather than failing.
  if (auto cfg = UserConfigHome(); cfg) {
    dirs.push_back((fs::path(*cfg) / "CaldrixClient").string());
    dirs.push_back((fs::path(*cfg) / "caldrix-client").string());
  }
  return dirs;
}

CertPair findCertPair(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Any listing error ends the loop, so an unreadable or missing folder yields no names.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // An entry whose type cannot be read counts as not a directory and is kept.
    if (it->is_directory(typeEc)) continue;
    names.push_back(it->path().filename().string());
  }
  // Sorting makes the choice repeatable: with a.crt, b.key and c.crt present, a.crt and b.key are
  // chosen.
  std::sort(names.begin(), names.end());
  CertPair pair;
  for (const auto& name : names) {
    if (pair.cert.empty() && name.ends_with(".crt")) pair.cert = name;
    if (pair.key.empty() && name.ends_with(".key")) pair.key = name;
    if (!pair.cert.empty() && !pair.key.empty()) break;
  }
  return pair;
}

Result<CertPair> GetClientCert(const std::string& envType, bool fullPath) {
  auto dirs = ClientCertCandidates(envType);
  if (!dirs) return Fail(dirs.error());
  for (const auto& dir : *dirs) {
    CertPair pair = findCertPair(dir);
    // A folder with only one of the two files is passed over.
    if (pair.cert.empty() || pair.key.empty()) continue;
    if (fullPath) {
      pair.cert = (fs::path(dir) / pair.cert).string();
      pair.key = (fs::path(dir) / pair.key).string();
    }
    return pair;
  }
  // The error lists every folder searched, as "[dir1 dir2]".
  return Fail("client cert or key not found in any of " + ListText(*dirs));
}

}  // namespace caldrix::portal
