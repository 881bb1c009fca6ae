#include "core/base64.hpp"

#include <gtest/gtest.h>

#include "p2p/wg_key.hpp"

namespace caldrix {
namespace {

TEST(Base64Test, EncodeDecodeRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64::Encode(raw), enc);
    EXPECT_EQ(base64::Decode(enc).value_or("<err>"), raw) << enc;
  }
}

TEST(Base64Test, StrictDecodingRefusesSloppyInput) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm 9", "Zm-_", "=Zm9"}) {
    EXPECT_FALSE(base64::Decode(bad)) << bad;
  }
}

TEST(WGKeyTest, ConvertsThirtyTwoBytesOnly) {
  const std::string key32(32, '\x01');
  auto hex = p2p::WGKeyBase64ToHex(base64::Encode(key32));
  ASSERT_TRUE(hex);
  std::string want;
  for (int i = 0; i < 32; ++i) want += "01";
  EXPECT_EQ(*hex, want);

  auto shortKey = p2p::WGKeyBase64ToHex(base64::Encode(std::string(31, 'a')));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Text(), "wrong key length: 31 bytes (expected 32)");

  auto notBase64 = p2p::WGKeyBase64ToHex("not base64!");
  ASSERT_FALSE(notBase64);
  EXPECT_EQ(notBase64.error().Text().rfind("expected base64 (output of wg genkey/pubkey): ", 0), 0u);
}

}  // namespace
}  // namespace caldrix
