#pragma once

#include <span>
#include <string>
#include <string_view>

namespace caldrix::shell {

// One file of the built page, carried in the binary.
struct PageAsset {
  std::string_view path;  // relative to the page's root: "index.html", "assets/x.js"
  std::string_view data;
};

std::span<const PageAsset> PageAssets();
const PageAsset* FindPageAsset(std::string_view path);

// The asset a URI of the page's own scheme names. The whole URI is routed, not
// its path: "app://index.html" carries the file name in its host part, and
// relative URLs resolve to "app://index.html/assets/x.js".
std::string PageAssetPathFromUri(std::string_view uri);
std::string_view MimeTypeFor(std::string_view path);

}  // namespace caldrix::shell
