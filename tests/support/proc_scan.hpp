#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// Finding the processes a test started indirectly (forked by a server,
// activated by a bus) by a mark only they carry, such as a temp folder's path.
namespace caldrix::testing {

// Live processes with a command-line argument containing `needle`.
std::vector<pid_t> ProcessesWithArgument(std::string_view needle);
// Live processes with an environment entry containing `needle`.
std::vector<pid_t> ProcessesWithEnvironment(std::string_view needle);
// Ends each of them (SIGKILL) and waits until they are gone.
void KillAll(const std::vector<pid_t>& pids);

// The sockets `pid` holds, as /proc names them ("socket:[inode]"): a socket
// two processes both hold is one they share.
std::vector<std::string> SocketsOf(pid_t pid);
// This process's TCP sockets bound to the local `port` (a listener and the
// connections it accepted), as descriptor numbers.
std::vector<int> OwnSocketsOnLocalPort(int port);
// The descriptors of `fds` that a child would inherit (not close-on-exec).
std::vector<int> InheritedByChildren(const std::vector<int>& fds);

}  // namespace caldrix::testing
