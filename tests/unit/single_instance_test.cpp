/*
 * Tests SingleInstanceLock and the folder it works in. The first Acquire for an id reports true
 * and gets a listening descriptor. A later Acquire for the same id reports false, gets no
 * descriptor, and passes its Launch of arguments and working directory to the holder, which reads
 * it with AcceptOne. Encode and Decode form that handover message, and ChooseRuntimeDir picks the
 * per-user runtime folder.
 */
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/result_checks.hpp"

namespace caldrix::shell {
namespace {

using caldrix::testing::Holds;

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  char tmpl[] = "/tmp/caldrix-si-XXXXXX";
  // A fresh XDG_RUNTIME_DIR keeps this run's lock apart from any other instance using the same id.
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

  SingleInstanceLock first("test-id");
  ASSERT_TRUE(Holds(first.Acquire({{"--one"}, "/a"}), true));
  ASSERT_GE(first.ListenFd(), 0);

  {
    SingleInstanceLock second("test-id");
    // An argument containing a space and a working directory containing one must both arrive
    // unsplit.
    ASSERT_TRUE(Holds(second.Acquire({{"--two", "with space"}, "/work dir"}), false));
    EXPECT_EQ(second.ListenFd(), -1);
  }
  auto launch = first.AcceptOne();
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->args, (std::vector<std::string>{"--two", "with space"}));
  EXPECT_EQ(launch->workingDir, "/work dir");

  // Another id is another application.
  SingleInstanceLock other("other-id");
  EXPECT_TRUE(Holds(other.Acquire({{}, "/"}), true));
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, HandOverMessagesDecodeStrictly) {
  // Decode wants an object with an args array of base64 strings and, optionally, a base64
  // workingDir. Wrong types, non-base64 text, a workingDir without args, very deep nesting, plain
  // text and empty input are all refused.
  const std::pair<std::string, bool> cases[] = {
      {SingleInstanceLock::Encode({{"a", "b"}, "/w"}), true},
      {R"({"args":[]})", true},
      {R"({"args":[1]})", false},
      {R"({"args":["not base64!"]})", false},
      {R"({"args":[],"workingDir":"/"})", false},
      {R"({"workingDir":"Lw=="})", false},
      {std::string(100000, '[') + std::string(100000, ']'), false},
      {"garbage", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(SingleInstanceLock::Decode(text).has_value(), ok) << text;
  }
}

TEST(SingleInstance, HandOverKeepsBytesThatAreNotUtf8) {
  // Linux arguments and folders are bytes; a Latin-1 file name once made the
  // encoder throw and the second launch end without handing over.
  const Launch launch{{"caf\xe9.txt", std::string("nul\0inside", 10), "", "\xff\xfe"}, "/tmp/\xc3"};
  const std::string wire = SingleInstanceLock::Encode(launch);
  // Encode ends each message with a newline.
  EXPECT_EQ(wire.back(), '\n');
  const auto back = SingleInstanceLock::Decode(wire);
  ASSERT_TRUE(back.has_value()) << wire;
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->workingDir, launch.workingDir);
}

}  // namespace
}  // namespace caldrix::shell

namespace caldrix::shell {
namespace {

// A missing XDG folder falls back to caldrix-<uid> under the base, and an existing one is used as
// is. The case of a folder already owned by someone else runs only as root, since chown to another
// user needs it.
TEST(SingleInstance, RuntimeFolderIsNeverAnotherUsers) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/caldrix-rt-XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);
  const std::string uid = std::to_string(::geteuid());
  // A missing XDG_RUNTIME_DIR falls back instead of failing the start.
  EXPECT_EQ(ChooseRuntimeDir((base / "missing").string(), base.string(), (base / "cache").string()),
            (base / ("caldrix-" + uid)).string());
  EXPECT_EQ(ChooseRuntimeDir(base.string(), base.string(), ""), base.string());
  if (::geteuid() == 0) {
    // Another user made the /tmp name first: the user's cache folder serves.
    const fs::path planted = base / "other" / ("caldrix-" + uid);
    fs::create_directories(planted);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    const std::string chosen =
        ChooseRuntimeDir("", (base / "other").string(), (base / "cache").string());
    // The cache fallback is created owned by the caller with mode 0700.
    EXPECT_EQ(chosen, (base / "cache" / "CaldrixClient" / "run").string());
    struct stat st {};
    ASSERT_EQ(::stat(chosen.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace caldrix::shell
