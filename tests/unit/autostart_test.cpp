/*
 * Tests the autostart entry kept under $XDG_CONFIG_HOME/autostart: Enable writes a desktop entry
 * whose Exec line is the running executable, Disable removes it, and Enabled reports whether the
 * [Desktop Entry] group has a non-empty Exec. Each test gets a fresh temporary folder as
 * XDG_CONFIG_HOME from SetUp, which TearDown deletes, so entries never leak between tests.
 * Failures come back as errors whose text begins with the failing step and path.
 */
#include "autostart/autostart.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/result_checks.hpp"

namespace caldrix::autostart {
namespace {

using caldrix::testing::Holds;

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array rather than
    // a string literal.
    char tmpl[] = "/tmp/caldrix-autostart-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Where the code under test is expected to put the entry: the application name plus ".desktop".
  std::string Entry() const { return dir_ + "/autostart/Caldrix Client.desktop"; }
  void WriteEntry(const std::string& text) const {
    fs::create_directories(dir_ + "/autostart");
    // The temporary stream truncates the file and closes at the end of the statement, so the text
    // is on disk before the test reads it.
    std::ofstream(Entry()) << text;
  }
  std::string dir_;
};

TEST_F(AutostartTest, EnableWritesTheResolvedExecutableAndDisableRemovesIt) {
  // A link planted at the temporary name must be replaced, not written through.
  WriteEntry("");
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "untouched";
  // The link at the temporary name points at the victim file; writing through it would change the
  // victim's contents.
  fs::create_symlink(victim, Entry() + ".tmp");

  ASSERT_TRUE(Enable("Caldrix Client"));
  std::ifstream in(Entry());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The Exec value must equal the canonical path of this test binary, as /proc/self/exe resolves
  // it.
  EXPECT_EQ(ExecOf(text), fs::canonical("/proc/self/exe").string());
  // symlink_status does not follow links, so a leftover link counts as existing even if its target
  // is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Entry() + ".tmp")));
  // Masking with perms::all drops the special bits; the entry must be exactly owner read and
  // write.
  EXPECT_EQ(fs::status(Entry()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream victimIn(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victimIn)), {}), "untouched");
  EXPECT_TRUE(Holds(Enabled("Caldrix Client"), true));

  ASSERT_TRUE(Disable("Caldrix Client"));
  EXPECT_FALSE(fs::exists(Entry()));
  EXPECT_TRUE(Holds(Enabled("Caldrix Client"), false));
}

TEST_F(AutostartTest, AbsentEntryOrFolderIsOffAndDisablingItSucceeds) {
  // Disabling is expected to succeed when there is nothing to remove, both with no folder and with
  // an empty one.
  EXPECT_TRUE(Disable("Caldrix Client"));  // no folder
  EXPECT_TRUE(Holds(Enabled("Caldrix Client"), false));
  fs::create_directories(dir_ + "/autostart");
  EXPECT_TRUE(Disable("Caldrix Client"));  // folder, no entry
  EXPECT_TRUE(Holds(Enabled("Caldrix Client"), false));
}

TEST_F(AutostartTest, StatusFollowsTheExecLine) {
  struct Case {
    const char* text;
    bool enabled;
  };
  // An Exec key with spaces around "=" and a quoted path still counts; an empty Exec, no Exec, an
  // Exec only in another group, or an empty file all mean off.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/opt/caldrix/caldrix_client\n", true},
      {"[Desktop Entry]\nExec = \"/opt/with space/client\"\n", true},
      {"[Desktop Entry]\nType=Application\nExec=\n", false},
      {"[Desktop Entry]\nType=Application\n", false},
      {"[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=/bin/true\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    WriteEntry(c.text);
    EXPECT_TRUE(Holds(Enabled("Caldrix Client"), c.enabled)) << c.text;
  }
}

TEST_F(AutostartTest, FailuresNameTheirStep) {
  // A file where the folder should be.
  std::ofstream(dir_ + "/autostart") << "x";
  auto st = Enable("Caldrix Client");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("open " + dir_ + "/autostart: ", 0), 0u) << st.error().Text();

  fs::remove(dir_ + "/autostart");
  // A directory at the entry's path makes reading the entry fail rather than count as off.
  fs::create_directories(Entry());  // a folder where the entry should be
  auto on = Enabled("Caldrix Client");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Text().rfind("read value \"Caldrix Client\": ", 0), 0u) << on.error().Text();
}

TEST(ExecQuoting, RoundTripsPathsWithReservedCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/caldrix_client", "/usr/bin/caldrix_client"},
      {"/opt/My Apps/client", "\"/opt/My Apps/client\""},
      {"/opt/a\"b$c`d\\e", "\"/opt/a\\\"b\\$c\\`d\\\\e\""},
      {"/opt/100%/client", "/opt/100%%/client"},
  };
  for (const auto& [path, quoted] : cases) {
    EXPECT_EQ(QuoteExecArg(path), quoted);
    EXPECT_EQ(ExecOf("[Desktop Entry]\nExec=" + QuoteExecArg(path) + "\n"), path);
  }
}

}  // namespace
}  // namespace caldrix::autostart
