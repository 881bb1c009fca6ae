/*
 * Checks that base64 encoding and decoding round-trip on short inputs with every padding length
 * and on non-text bytes, and that strict decoding rejects wrong padding, whitespace, URL-safe
 * characters and misplaced "=".
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace caldrix {
namespace {

TEST(Base64Test, EncodeDecodeRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64::Encode(raw), enc);
    // value_or turns a failed decode into a visible marker instead of an exception.
    EXPECT_EQ(base64::Decode(enc).value_or("<err>"), raw) << enc;
  }
}

TEST(Base64Test, StrictDecodingRefusesSloppyInput) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm 9", "Zm-_", "=Zm9"}) {
    EXPECT_FALSE(base64::Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace caldrix
