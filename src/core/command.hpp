#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace caldrix::process {


struct CommandResult {
  std::string output;  // standard output and error together
  Status status;       // an exit code other than zero is an error
};
// Runs argv[0] (looked up on PATH) to its end with `input` on standard input.
CommandResult execCommandCombinedOutput(const std::vector<std::string>& argv,
                                        const std::string& input = {});
// Starts a program and does not wait for it: the one reaper does, and then
// calls `onExit` (when given) on its thread with the wait status.
Status startDetached(const std::vector<std::string>& argv, std::function<void(int status)> onExit = {});
// The full path of a program on PATH, or empty.
std::string lookPath(const std::string& name);

// The running executable's path with symbolic links resolved.
Result<std::string> ExecutablePath();

}  // namespace caldrix::process
