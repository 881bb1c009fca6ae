/*
 * Tests process::Reap, which waits for a given child on a single background thread and passes its
 * raw wait status to a callback, and process::startDetached, which spawns a program, reports its
 * end the same way and fails at once when it cannot start. StartWaitingShell children block
 * reading standard input until the shared pipe closes, so all eight are alive together while the
 * thread count is checked.
 */
#include "core/child_reaper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "support/thread_count.hpp"

extern char** environ;

namespace caldrix {
namespace {

using testing::ThreadsOfThisProcess;

// `sh` that waits for its standard input to close, then exits with `code`.
pid_t StartWaitingShell(int stdinFd, int code) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipe's read end becomes the child's standard input.
  posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  std::string script = "read x; exit " + std::to_string(code);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "sh", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

TEST(ChildReaper, OneThreadWaitsForEveryChildAndReportsEachExitStatus) {
  int gate[2];
  // O_CLOEXEC keeps the write end out of the children; a child holding it would never see end of
  // input.
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  const std::vector<int> codes{0, 1, 7, 0, 3, 42, 0, 9};
  std::vector<std::promise<int>> exits(codes.size());
  std::vector<pid_t> pids;
  const std::size_t before = ThreadsOfThisProcess();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const pid_t pid = StartWaitingShell(gate[0], codes[i]);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    // i is captured by value so each callback fills its own promise; a child ended by a signal
    // reports -1.
    process::Reap(pid, [&exits, i](int status) {
      exits[i].set_value(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    });
  }
  // Every child is still running: at most the reaper's own thread is new.
  EXPECT_LE(ThreadsOfThisProcess(), before + 1);
  // Closing both ends gives every shell end of input, so they all exit.
  close(gate[0]);
  close(gate[1]);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(exits[i].get_future().get(), codes[i]) << "child " << i;
    // Reaped: no zombie is left for anybody else to wait for.
    EXPECT_EQ(waitpid(pids[i], nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ChildReaper, ADetachedProgramReportsItsEndAndAMissingOneFailsAtOnce) {
  std::promise<int> exited;
  ASSERT_TRUE(process::startDetached({"sh", "-c", "exit 5"}, [&](int status) {
    exited.set_value(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }));
  EXPECT_EQ(exited.get_future().get(), 5);
  EXPECT_FALSE(process::startDetached({"caldrix-no-such-program-here"}));
  EXPECT_FALSE(process::startDetached({}));
}

}  // namespace
}  // namespace caldrix
