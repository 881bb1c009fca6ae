/*
 * Reads a descriptor into a string in chunks until end of file or until limit + 1 bytes are held.
 */
#include "core/fd_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace caldrix {

Result<std::string> ReadFdUpTo(int fd, std::size_t limit) {
  std::string text;
  char buf[65536];
  while (text.size() <= limit) {
    // No read goes past limit + 1: with limit 10 and 8 bytes held, at most 3 more are asked for.
    const std::size_t want = std::min(sizeof buf, limit + 1 - text.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace caldrix
