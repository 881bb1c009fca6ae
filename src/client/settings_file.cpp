/*
 * Finds, writes, reads and sets aside the client's settings file. A write first creates the
 * folder, then hands JSON text to `WriteFileAtomic` with mode 0600. A read opens only a regular
 * file and caps how much text it takes. A file that cannot be used is renamed beside itself with a
 * UTC time stamp and is never allowed to overwrite an existing file.
 */
#include "client/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ctime>

#include "portal/client_cert.hpp"
#include "core/atomic_file.hpp"
#include "core/fd_read.hpp"
#include "core/private_files.hpp"

namespace caldrix::client {
namespace fs = std::filesystem;

Result<std::string> SettingsFilePath() {
  auto dir = portal::AppConfigDir();
  if (!dir) return std::unexpected(dir.error());
  return (fs::path(*dir) / "settings.json").string();
}

Status WriteSettingsFile(const std::string& path, const Settings& settings) {
  std::error_code ec;
  // It is not an error for the folder to exist already; only a real failure sets `ec`.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return FailWrap("settings: mkdir", Error::New(ec.message()));

  std::string bytes;
  try {
    // `dump` can throw, for example on a string that is not valid UTF-8; this becomes an error
    // instead of an exception.
    bytes = ToJson(settings).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return FailWrap("settings: marshal", Error::New(e.what()));
  }

  if (auto st = WriteFileAtomic(path, bytes, 0600); !st) return FailWrap("settings: write", st.error());
  return Ok();
}

Result<std::optional<std::string>> ReadSettingsFile(const std::string& path) {
  auto opened = OpenRegularFile(path, O_RDONLY);
  if (!opened) {
    // A missing file gives an empty optional, which is kept apart from read errors.
    if (Is(opened.error(), std::errc::no_such_file_or_directory)) return std::optional<std::string>();
    return Fail(opened.error());
  }
  const int fd = *opened;
  // The descriptor is closed before the result is checked, so it is released on both the success
  // and the error path.
  auto text = ReadFdUpTo(fd, kMaxSettingsBytes);
  ::close(fd);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::string> KeepBrokenSettings(const std::string& path,
                                       std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  // The stamp has 16 characters, well within the 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path + ".broken-" + stamp;
  // Several broken files within one second each keep their own name.
  for (int i = 0; i < 100; ++i) {
    const std::string kept = i == 0 ? base : base + "-" + std::to_string(i);
    // `RENAME_NOREPLACE` fails with `EEXIST` instead of replacing a file, so each earlier broken
    // file stays. Any other failure, such as the source being gone, ends the loop.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return FailWrap("settings: keep broken file", Error::FromErrno(errno));
    }
    // This is best effort: if the file cannot be opened without following a link, or `fchmod`
    // fails, the rename still stands and the new path is returned.
    const int fd = ::open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
    return kept;
  }
  // Reached only when the base name and the suffixes "-1" to "-99" are all taken.
  return FailWrap("settings: keep broken file", Error::FromErrno(EEXIST));
}

}  // namespace caldrix::client
