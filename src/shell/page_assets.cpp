#include "shell/page_assets.hpp"

#include <array>
#include <utility>

namespace caldrix::shell {

// Linear scan; the first asset with an equal path wins, and the pointer points into the PageAssets
// span.
const PageAsset* FindPageAsset(std::string_view path) {
  for (const PageAsset& a : PageAssets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string PageAssetPathFromUri(std::string_view uri) {
  constexpr std::string_view kScheme = "app://";
  if (!uri.starts_with(kScheme)) return "";
  uri.remove_prefix(kScheme.size());
  uri = uri.substr(0, uri.find_first_of("?#"));
  // The first segment is the host: a file name when it stands alone,
  // otherwise only a name for the page's origin.
  const auto slash = uri.find('/');
  std::string_view path = slash == std::string_view::npos ? uri : uri.substr(slash + 1);
  while (path.starts_with("/")) path.remove_prefix(1);
  if (path.empty()) return "index.html";
  return std::string(path);
}

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace caldrix::shell
