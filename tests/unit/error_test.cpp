/*
 * Tests Error and Result. Wrap puts its text and ": " in front of the wrapped error's text and
 * keeps that error as Cause, forming a chain. Is searches the chain for a system error code or for
 * one particular Error. WithCause keeps only its own text but still exposes the cause to Is.
 * Result holds either a value or an Error built by Fail.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace caldrix {
namespace {

TEST(ErrorTest, WrapBuildsPrefixedTextAndKeepsCause) {
  const Error inner = Error::New("connection refused");
  const Error mid = Error::Wrap("dial downstream", inner);
  const Error outer = Error::Wrap("trusted", mid);
  EXPECT_EQ(outer.Text(), "trusted: dial downstream: connection refused");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "dial downstream: connection refused");
  ASSERT_NE(outer.Cause()->Cause(), nullptr);
  // SameAs compares identity; the end of the chain has no Cause.
  EXPECT_TRUE(outer.Cause()->Cause()->SameAs(inner));
  EXPECT_EQ(outer.Cause()->Cause()->Cause(), nullptr);
}

TEST(ErrorTest, IsFindsSystemCodeAnywhereInChain) {
  const Error e = Error::Wrap("settings: write", Error::FromErrno(ENOENT));
  EXPECT_TRUE(Is(e, std::error_code(ENOENT, std::generic_category())));
  EXPECT_TRUE(Is(e, std::errc::no_such_file_or_directory));
  EXPECT_FALSE(Is(e, std::errc::permission_denied));
  // An error made from text alone carries no system code.
  EXPECT_FALSE(Is(Error::New("plain"), std::errc::no_such_file_or_directory));
}

TEST(ErrorTest, SentinelsMatchByIdentityNotText) {
  const Error sentinel = Error::New("closed");
  const Error lookalike = Error::New("closed");
  const Error wrapped = Error::Wrap("read", sentinel);
  EXPECT_TRUE(Is(wrapped, sentinel));
  // Two errors with the same text are still different; Is matches only the very object that was
  // wrapped.
  EXPECT_FALSE(Is(wrapped, lookalike));
  EXPECT_TRUE(Is(sentinel, sentinel));
}

TEST(ErrorTest, WithCauseKeepsOwnTextAndChain) {
  const Error cause = Error::FromErrno(EACCES);
  const Error e = Error::WithCause("cannot save", cause);
  EXPECT_EQ(e.Text(), "cannot save");
  // The cause is not in the text but is still found by Is.
  EXPECT_TRUE(Is(e, std::errc::permission_denied));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto good = []() -> Result<int> { return 7; }();
  auto bad = []() -> Result<int> { return Fail("nope"); }();
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nope");
}

}  // namespace
}  // namespace caldrix
