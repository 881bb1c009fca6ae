#include "core/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace caldrix {

Status EnsurePrivateDir(const std::string& dir) {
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

Result<int> OpenPrivateAppend(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FailWrap("open " + path, Error::FromErrno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file of this user");
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace caldrix
