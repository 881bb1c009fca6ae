/*
 * Opens sockets and marks descriptors close-on-exec, and has spawned children close each inherited
 * descriptor above the standard streams.
 */
#include "core/close_on_exec.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace caldrix {

int SocketCloseOnExec(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd >= 0 ? fd : -errno;
}

void SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // A failed F_GETFD leaves the descriptor as it is, and one already marked needs no second call.
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void CloseAllButStandardStreams(posix_spawn_file_actions_t* actions) {
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace caldrix
