#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Children of a test that end with it, even when the test is killed (a
// ctest time-out, SIGKILL): each child leads a process group of its own,
// gets SIGTERM when the test's thread that started it ends, and a watcher
// process, told every group, ends them all (SIGTERM, then SIGKILL after 5 s)
// when the test's last file descriptor to it closes.
namespace caldrix::testing {

struct GuardedSpawn {
  std::vector<std::string> argv;  // argv[0] without a slash is looked up on PATH
  std::vector<std::string> env;   // "K=V" each; the whole environment of the child
  std::string outputPath;         // stdout and stderr; empty: /dev/null
  int stdinFd = -1;               // becomes the child's stdin when >= 0
  // False for a program that makes a session of its own (smbd): it cannot
  // while it leads a group, and its session's group is the one watched.
  bool ownGroup = true;
};

// The child's pid (also its process group), or -1 when it could not start.
pid_t SpawnGuarded(const GuardedSpawn& spec);

// Called after the child `pid` was reaped: once its group is empty the
// watcher forgets it, so a later group with the same number is never touched.
void ForgetGuardedGroup(pid_t pid);

}  // namespace caldrix::testing
