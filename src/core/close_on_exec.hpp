#pragma once

#include <spawn.h>

#include <boost/system/error_code.hpp>

// No descriptor of ours outlives an exec: a child that held a listener would
// keep its port open after we close it, and after we die.
namespace caldrix {

// A stream or datagram socket opened close-on-exec; -errno when it fails.
int SocketCloseOnExec(int family, int type, int protocol);
// Marks an open descriptor close-on-exec (Asio accepts without it).
void SetCloseOnExec(int fd);
// Added last to a child's file actions: everything above the standard streams
// is closed before the exec, whatever a library opened without the flag.
void CloseAllButStandardStreams(posix_spawn_file_actions_t* actions);

// acceptor.open(protocol, ec), but with a close-on-exec descriptor.
template <class Acceptor, class Protocol>
void OpenCloseOnExec(Acceptor& acceptor, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = SocketCloseOnExec(protocol.family(), protocol.type(), protocol.protocol());
  if (fd < 0) {
    ec.assign(-fd, boost::system::system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
}

}  // namespace caldrix
