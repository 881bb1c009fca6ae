#pragma once

#include <sys/types.h>

#include <functional>

namespace caldrix::process {

// Waits for the child `pid` on the one reaper thread that every program
// started without waiting shares, then calls `onExit` (when given) there
// with its wait status. The thread starts with the first child; children
// still running when the program ends are left to init.
void Reap(pid_t pid, std::function<void(int status)> onExit = {});

}  // namespace caldrix::process
