/*
 * Checks that process::ExecutablePath returns an absolute, already resolved path whose file name
 * is the test binary's own, core_test.
 */
#include "core/command.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace caldrix {
namespace {

TEST(CommandTest, ExecutablePathIsResolved) {
  auto path = process::ExecutablePath();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute());
  EXPECT_FALSE(std::filesystem::is_symlink(*path));
  EXPECT_EQ(std::filesystem::path(*path).filename(), "core_test");
}

}  // namespace
}  // namespace caldrix
