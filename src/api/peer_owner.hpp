#pragma once

#include <sys/types.h>

#include "core/error.hpp"

namespace caldrix::api {

// The user who owns the socket at the far end of a loopback TCP connection
// (`connectedFd` is our end). Other local users can reach the API like any
// web page can; only the kernel's socket table says whose the caller is.
Result<uid_t> LoopbackPeerOwner(int connectedFd);

}  // namespace caldrix::api
