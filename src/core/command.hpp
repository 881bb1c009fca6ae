#pragma once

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
// Starts a program and does not wait for it (a thread reaps it).
Status startDetached(const std::vector<std::string>& argv);
// The full path of a program on PATH, or empty.
std::string lookPath(const std::string& name);

// The running executable's path with symbolic links resolved.
Result<std::string> ExecutablePath();

}  // namespace caldrix::process
