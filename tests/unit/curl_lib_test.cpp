/*
 * Tests the libcurl loader. curl::Get opens the library once and returns the same function table
 * each time, which the test uses for URL parsing, error strings and header lists. curl::Open
 * refuses a missing file or a library without curl_global_init, wrapping the reason in a fixed
 * message.
 */
#include "curlload/curl_lib.hpp"

#include <gtest/gtest.h>

#include <string>

namespace caldrix::testing {
namespace {

TEST(CurlLibTest, TheBuildsLibraryResolvesAndWorks) {
  auto lib = curl::Get();
  ASSERT_TRUE(lib) << lib.error().Text();
  // The same table every time: the library is opened once.
  auto again = curl::Get();
  ASSERT_TRUE(again);
  // Equal pointers: the second call reuses the first table.
  EXPECT_EQ(*lib, *again);

  const curl::Lib& cu = **lib;
  CURLU* u = cu.urlNew();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(cu.urlSet(u, CURLUPART_URL, "https://portal.example/api?x=1", 0), CURLUE_OK);
  // An unclosed IPv6 bracket is rejected by the URL parser.
  EXPECT_NE(cu.urlSet(u, CURLUPART_URL, "http://[::1/", 0), CURLUE_OK);
  cu.urlCleanup(u);
  EXPECT_STREQ(cu.easyStrerror(CURLE_OPERATION_TIMEDOUT), "Timeout was reached");

  curl_slist* list = cu.slistAppend(nullptr, "A: 1");
  // The list grows at the tail, so the second entry follows the first.
  list = cu.slistAppend(list, "B: 2");
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->data, "B: 2");
  cu.slistFreeAll(list);
}

TEST(CurlLibTest, LibrariesThatAreNotThereOrNotCurlAreRefusedWithTheReason) {
  struct Case {
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"/nonexistent-caldrix-dir/libcurl.so.4", "No such file or directory"},
      // A real shared library, but not libcurl.
      {"libm.so.6", "libm.so.6 has no curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto lib = curl::Open(c.file);
    ASSERT_FALSE(lib);
    EXPECT_TRUE(lib.error().Text().starts_with("cannot load libcurl (")) << lib.error().Text();
    EXPECT_NE(lib.error().Text().find(c.want), std::string::npos) << lib.error().Text();
    EXPECT_TRUE(lib.error().Text().ends_with("): HTTP calls are not available"))
        << lib.error().Text();
  }
}

}  // namespace
}  // namespace caldrix::testing
