/*
 * Checks that the config, cache, runtime and temp directory lookups take their environment
 * variable only when it holds an absolute path. Otherwise they fall back to HOME-based defaults,
 * to "" for the runtime directory, or to /tmp. Without a usable HOME, the home comes from the
 * password database entry of the effective user. The fixture records the five variables before
 * each test and restores them afterwards, so cases can set or unset them freely through Apply.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "core/xdg_dirs.hpp"

namespace caldrix {
namespace {

// Sets the variables a case names (nullopt: unset) and puts every one back.
class UserDirsTest : public ::testing::Test {
 protected:
  // Only these five are saved and restored; a case that changed any other variable would leave it
  // changed for later tests.
  static constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                          "XDG_RUNTIME_DIR", "TMPDIR"};
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      // Unset and empty are kept apart: an empty value is stored as a string, so TearDown sets it
      // back to empty instead of removing it.
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
    }
  }
  void TearDown() override { Apply(saved_); }
  // Only the named variables are touched: nullopt unsets, and a value overwrites (flag 1). Any
  // variable missing from the map keeps its current value.
  static void Apply(const std::map<std::string, std::optional<std::string>>& env) {
    for (const auto& [name, value] : env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Yields "" when the effective user has no entry or no directory, which makes the test below skip.
std::string PasswdHome() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST_F(UserDirsTest, OverridesWhenAbsoluteAndHomeOtherwise) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string config, cache, runtime, temp;
  };
  // Each case lists all five variables, so nothing carries over from the previous case. An empty
  // XDG_CACHE_HOME counts as not absolute, just as "cfg" or "./c" do.
  const std::vector<Case> cases = {
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_CACHE_HOME", "/cache"},
        {"XDG_RUNTIME_DIR", "/run/user/7"}, {"TMPDIR", "/scratch"}},
       "/cfg", "/cache", "/run/user/7", "/scratch"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_CACHE_HOME", ""},
        {"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", std::nullopt}},
       "/home/u/.config", "/home/u/.cache", "", "/tmp"},
      // Relative values would name folders under the working directory.
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_CACHE_HOME", "./c"},
        {"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", "tmp"}},
       "/home/u/.config", "/home/u/.cache", "", "/tmp"},
  };
  for (const auto& c : cases) {
    Apply(c.env);
    // value_or("?") makes an absent result fail visibly instead of matching an expected string.
    EXPECT_EQ(UserConfigHome().value_or("?"), c.config);
    EXPECT_EQ(UserCacheHome().value_or("?"), c.cache);
    EXPECT_EQ(UserRuntimeDir(), c.runtime);
    EXPECT_EQ(TempDir(), c.temp);
  }
}

TEST_F(UserDirsTest, WithoutHomeThePasswordDatabaseAnswers) {
  const std::string pw = PasswdHome();
  // The fallback result is only predictable when the database home is itself an absolute path.
  if (pw.empty() || pw[0] != '/') GTEST_SKIP() << "no home in the password database";
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("relative")}) {
    // XDG_RUNTIME_DIR and TMPDIR keep whatever they held, since only the home-based lookups are
    // checked here.
    Apply({{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}});
    EXPECT_EQ(UserHome().value_or("?"), pw);
    EXPECT_EQ(UserConfigHome().value_or("?"), pw + "/.config");
    EXPECT_EQ(UserCacheHome().value_or("?"), pw + "/.cache");
  }
}

}  // namespace
}  // namespace caldrix
