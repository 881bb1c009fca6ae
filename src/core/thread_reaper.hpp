#pragma once

#include <thread>

namespace caldrix {

// Joins `t` now, or, when `t` is the calling thread (an owner let go on a
// thread it owns), hands it to a reaper that joins it once it has ended.
// Nothing handed over outlives main: the reaper joins the rest at exit,
// before OpenSSL's exit handler frees the state those threads still use.
void JoinOrHandOver(std::thread& t);

}  // namespace caldrix
