/*
 * Checks that a base64 key converts to lowercase hex only when it decodes to exactly 32 bytes, and
 * that bad lengths and non-base64 input report the error texts shown.
 */
#include "trusted/wg_key.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace caldrix {
namespace {

TEST(WGKeyTest, ConvertsThirtyTwoBytesOnly) {
  const std::string key32(32, '\x01');
  auto hex = trusted::WGKeyBase64ToHex(base64::Encode(key32));
  ASSERT_TRUE(hex);
  std::string want;
  for (int i = 0; i < 32; ++i) want += "01";
  EXPECT_EQ(*hex, want);

  auto shortKey = trusted::WGKeyBase64ToHex(base64::Encode(std::string(31, 'a')));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Text(), "wrong key length: 31 bytes (expected 32)");

  auto notBase64 = trusted::WGKeyBase64ToHex("not base64!");
  ASSERT_FALSE(notBase64);
  // rfind(prefix, 0) == 0 checks only that the message starts with the prefix, leaving the
  // decoder's detail after it free.
  EXPECT_EQ(notBase64.error().Text().rfind("expected base64 (output of wg genkey/pubkey): ", 0), 0u);
}

}  // namespace
}  // namespace caldrix
