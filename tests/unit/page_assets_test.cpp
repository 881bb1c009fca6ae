#include "shell/page_assets.hpp"

#include <gtest/gtest.h>

namespace caldrix::shell {
namespace {

TEST(PageAssets, UrisRouteOnTheWholeUri) {
  const std::pair<std::string, std::string> cases[] = {
      {"app://index.html", "index.html"},
      {"app://index.html/assets/index-1.js", "assets/index-1.js"},
      {"app://index.html/assets/font.woff2?v=2#x", "assets/font.woff2"},
      {"app://caldrix/", "index.html"},
      {"app://caldrix", "caldrix"},
      {"app://index.html//assets/a.css", "assets/a.css"},
      {"https://index.html/assets/a.css", ""},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(PageAssetPathFromUri(uri), path) << uri;
}

TEST(PageAssets, MimeTypesByExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html"},        {"assets/a.js", "text/javascript"},
      {"assets/a.css", "text/css"},       {"assets/f.woff2", "font/woff2"},
      {"icons/tab.svg", "image/svg+xml"}, {"icons/tab.png", "image/png"},
      {"data.bin", "application/octet-stream"},
  };
  // An unknown extension falls back to application/octet-stream.
  for (const auto& [path, type] : cases) EXPECT_EQ(MimeTypeFor(path), type) << path;
}

TEST(PageAssets, TheBuiltPageIsCarriedWithEveryFileItLinks) {
  const PageAsset* index = FindPageAsset("index.html");
  ASSERT_NE(index, nullptr);
  const std::string html(index->data);
  EXPECT_NE(html.find("<div id=\"app\""), std::string::npos) << html;
  // Every ./assets/... reference of the page resolves to a carried file.
  std::size_t refs = 0;
  // Each ./assets/ reference runs to the next double quote, and substr from at + 2 drops the
  // leading ./ so the lookup uses the asset path.
  for (auto at = html.find("./assets/"); at != std::string::npos; at = html.find("./assets/", at + 1)) {
    const auto end = html.find('"', at);
    const std::string ref = html.substr(at + 2, end - at - 2);
    EXPECT_NE(FindPageAsset(ref), nullptr) << ref;
    ++refs;
  }
  EXPECT_GE(refs, 2u);  // the script and the style sheet
  EXPECT_EQ(FindPageAsset("nope.html"), nullptr);
}

}  // namespace
}  // namespace caldrix::shell
