#include "records/share_url.hpp"

#include <cctype>
#include <filesystem>

#include "core/text.hpp"

namespace caldrix::records {

bool IsSmbSharedFolder(std::string_view sfType) {
  return text::EqualFold(text::TrimSpace(sfType), "smb");
}

std::string SmbSharePath(std::string_view url) {
  std::string s(text::TrimSpace(url));
  if (s.empty()) return "";
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (auto pos = s.find("://"); pos != std::string::npos) s.erase(0, pos + 3);
  // The query and fragment go before the host is split off, so a '?' or '#' can never be taken for
  // part of the path.
  if (auto pos = s.find_first_of("?#"); pos != std::string::npos) s.erase(pos);
  const auto firstNonSlash = s.find_first_not_of('/');
  s.erase(0, firstNonSlash == std::string::npos ? s.size() : firstNonSlash);
  const auto slash = s.find('/');
  if (slash == std::string::npos) return "";
  std::string rest = s.substr(slash + 1);
  // Slashes at both ends of the rest are trimmed: "srv//team/docs//" gives rest "/team/docs//",
  // b=1, e=9, result "team/docs". Double slashes inside the path stay.
  const auto b = rest.find_first_not_of('/');
  if (b == std::string::npos) return "";
  const auto e = rest.find_last_not_of('/');
  return rest.substr(b, e - b + 1);
}

}  // namespace caldrix::records

namespace caldrix::records {
namespace {

// Scheme rule: a letter first, then letters, digits, '+', '-' or '.'; an empty scheme fails, so
// "://x" does not parse.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (const char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// An empty host passes here, but ParsedHost then returns "" and the caller falls back.
bool ValidHost(std::string_view host) {
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' ||
        c == '|' || c == '\\' || c == '^' || c == '`')
      return false;
  }
  return true;
}

// The host of "scheme://[user@]host[:port]/...", when the text parses so.
std::string ParsedHost(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || !ValidScheme(url.substr(0, sep))) return "";
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!ValidHost(authority)) return "";
  return std::string(authority);
}

}  // namespace

std::string ExtractDomainFromURL(std::string_view url) {
  if (std::string host = ParsedHost(url); !host.empty()) return host;
  if (auto pos = url.find("://"); pos != std::string_view::npos) {
    return std::string(url.substr(pos + 3));
  }
  return std::string(url);
}


}  // namespace caldrix::records
