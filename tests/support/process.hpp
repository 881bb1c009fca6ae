#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Test helpers to run the built programs as a user would.
namespace caldrix::testing {

struct ChildProcess {
  pid_t pid = -1;
  int stdinFd = -1;  // write end of the child's stdin, when asked for
};

// Starts `argv` with extra environment variables; stdout/stderr go to `outputPath`.
// The child and what it starts end with the test (support/guarded_spawn.hpp);
// `ownGroup` false is for a program that makes a session of its own.
ChildProcess Spawn(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& outputPath,
                   bool pipeStdin = false, bool ownGroup = true);
// The exit status, or nullopt when the child did not end within `timeout`.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout);
// True while `pid` runs (an exited child not yet reaped does not count).
bool ProcessRunning(pid_t pid);
// Waits until `pred` is true, polling; false on time-out.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
std::string ReadFile(const std::string& path);
// One JSON value per complete line of `path` (a line still being written is
// skipped).
std::vector<nlohmann::json> ReadJsonLines(const std::string& path);
// A fresh folder under the system temp folder, removed by the caller.
std::string MakeTempDir();
// A folder `parent`/run of this user alone, for a client's single-instance
// lock: clients of tests that run at once must not meet there.
std::string OwnRuntimeDir(const std::string& parent);
// A loopback TCP port that was free a moment ago.
int FreePort();
// True when something accepts TCP connections on the loopback port.
bool PortAnswers(int port);

}  // namespace caldrix::testing
