/*
 * Manages one per-user XDG autostart entry for the running program. Enable writes a desktop entry
 * whose Exec is the resolved executable path, Disable unlinks that entry, and Enabled reads it
 * back and reports whether an Exec value is present. All three build the entry path from EntryDir
 * and the given name, so they agree on one file. QuoteExecArg and ExecOf undo each other for the
 * characters the first escapes, which lets Enabled read what Enable wrote.
 */
#include "autostart/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/xdg_dirs.hpp"

namespace caldrix::autostart {
namespace fs = std::filesystem;
namespace {

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// For example, the name "tool" in the folder "/home/u/.config/autostart" gives
// "/home/u/.config/autostart/tool.desktop".
std::string EntryPath(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / (name + ".desktop")).string();
}

// Reads a whole file; ENOENT is reported as such so callers can treat a
// missing entry as "off".
Result<std::string> ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<std::string> EntryDir() {
  auto config = UserConfigHome();
  if (!config) return FailWrap("open autostart", config.error());
  return (fs::path(*config) / "autostart").string();
}

std::string QuoteExecArg(const std::string& arg) {
  std::string out;
  // An empty argument becomes a pair of quotes, so it still counts as one argument.
  bool needsQuotes = arg.empty();
  for (char c : arg) {
    switch (c) {
      // These four are backslash-escaped and force quoting; ExecOf undoes a backslash only inside
      // quotes, so the quotes are required.
      case '"': case '`': case '$': case '\\':
        out += '\\';
        out += c;
        needsQuotes = true;
        break;
      case ' ': case '\t': case '\'': case '>': case '<': case '~': case '|': case '&':
      case ';': case '*': case '?': case '#': case '(': case ')':
        out += c;
        needsQuotes = true;
        break;
      // A percent sign is doubled so it is not read as a field code; on its own it does not force
      // quotes.
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  // For example, /opt/a b/run comes back as "/opt/a b/run", while /opt/tool stays bare.
  return needsQuotes ? "\"" + out + "\"" : out;
}

std::string ExecOf(const std::string& entryText) {
  std::istringstream in(entryText);
  bool mainGroup = false;
  for (std::string line; std::getline(in, line);) {
    // Drops a trailing carriage return so that lines ending in CRLF compare the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      // Only keys inside the [Desktop Entry] group count; any other group header turns matching
      // off until that header appears again.
      mainGroup = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    // Lines without '=' and keys other than Exec are skipped; spaces around the key are ignored.
    if (!mainGroup || eq == std::string::npos || text::TrimSpace(line.substr(0, eq)) != "Exec") continue;
    const std::string v(text::TrimSpace(std::string_view(line).substr(eq + 1)));
    // Undo the quoting of QuoteExecArg.
    std::string out;
    bool inQuotes = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Quote marks are dropped and only switch whether a backslash escapes the next character.
      if (v[i] == '"') {
        inQuotes = !inQuotes;
      } else if (inQuotes && v[i] == '\\' && i + 1 < v.size()) {
        out += v[++i];
      } else if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') {
        out += '%';
        ++i;
      } else {
        out += v[i];
      }
    }
    // Only the first Exec in the main group is used.
    return out;
  }
  return "";
}

Status Enable(const std::string& name) {
  std::error_code ec;
  // Resolving /proc/self/exe gives the real file of the running process, with symlinks followed,
  // so the entry starts this binary.
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return FailWrap("executable path", Error::New(ec.message()));

  auto dir = EntryDir();
  if (!dir) return std::unexpected(dir.error());
  // Creates the autostart folder and any missing parents; a folder that already exists is not an
  // error.
  fs::create_directories(*dir, ec);
  if (ec) return FailWrap("open " + *dir, Error::New(ec.message()));

  const std::string path = EntryPath(*dir, name);
  // The name is written into the Name key as given, without escaping.
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + name +
                           "\nExec=" + QuoteExecArg(exe.string()) +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // Replaced through a temporary name: a session starting at the same moment
  // never reads half an entry.
  if (auto st = WriteFileAtomic(path, text, 0600); !st) return FailWrap("set value " + Quoted(name), st.error());
  return Ok();
}

Status Disable(const std::string& name) {
  auto dir = EntryDir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // A folder that is not there means there is no entry to remove; any other stat error is
  // reported.
  if (!fs::exists(*dir, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return FailWrap("open " + *dir, Error::New(ec.message()));
    }
    return Ok();
  }
  // An entry that is already gone counts as removed.
  if (::unlink(EntryPath(*dir, name).c_str()) != 0 && errno != ENOENT) {
    return FailWrap("delete value " + Quoted(name), Error::FromErrno(errno));
  }
  return Ok();
}

Result<bool> Enabled(const std::string& name) {
  auto dir = EntryDir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // A missing folder means off, and so does a path that exists but is not a directory, without an
  // error.
  if (!fs::is_directory(*dir, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return FailWrap("open " + *dir, Error::New(ec.message()));
    }
    return false;
  }
  auto text = ReadAll(EntryPath(*dir, name));
  if (!text) {
    // A missing file means off; any other read error is reported with the quoted name.
    if (Is(text.error(), std::errc::no_such_file_or_directory)) return false;
    return FailWrap("read value " + Quoted(name), text.error());
  }
  // An entry whose Exec is empty or absent counts as off.
  return !ExecOf(*text).empty();
}

}  // namespace caldrix::autostart
