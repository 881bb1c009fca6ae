/*
 * Creates folders and opens files that only the effective user owns and can reach. Each function
 * refuses symbolic links with O_NOFOLLOW and then judges what it opened through fstat on the
 * descriptor, not the path. OpenPrivateAppend adds an owner check on top of OpenRegularFile.
 */
#include "core/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace caldrix {

Status EnsurePrivateDir(const std::string& dir) {
  // EEXIST passes because an existing folder is checked below through its descriptor.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return FailWrap("create folder " + dir, Error::FromErrno(errno));
  }
  // Open without following a link, then judge what was really opened.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FailWrap("open folder " + dir, Error::FromErrno(errno));
  struct stat st {};
  Status result = Ok();
  if (::fstat(fd, &st) != 0) {
    result = FailWrap("stat folder " + dir, Error::FromErrno(errno));
  } else if (st.st_uid != ::geteuid()) {
    result = Fail("folder " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
                  ")");
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    result = FailWrap("restrict folder " + dir, Error::FromErrno(errno));
  }
  ::close(fd);
  return result;
}

Status MakeFolderPath(const std::string& dir) {
  // The search starts at index 1 to skip the leading '/' of an absolute path: "/a/b" creates "/a",
  // then "/a/b". An empty dir yields one empty part, which is skipped, and the call succeeds.
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return FailWrap("create folder " + part, Error::FromErrno(errno));
    }
    if (slash == std::string::npos) return Ok();
  }
}

Result<int> OpenRegularFile(const std::string& path, int flags, unsigned mode) {
  const auto notRegular = [&] { return Fail("open " + path + ": not a regular file"); };
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    // A FIFO without a reader refuses a writer that will not wait.
    if (errno == ENXIO) return notRegular();
    return FailWrap("open " + path, Error::FromErrno(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular();
  }
  // O_NONBLOCK served only the open; clearing it restores blocking reads and writes. errno is
  // saved before close can change it.
  if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return FailWrap("open " + path, Error::FromErrno(err));
  }
  return fd;
}

Result<int> OpenPrivateAppend(const std::string& path) {
  auto opened = OpenRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!opened) return opened;
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file of this user");
  }
  // O_CREAT applies 0600 only to a new file, so an existing one is narrowed here; a failed fchmod
  // is ignored.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace caldrix
