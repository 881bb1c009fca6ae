// Children of the client (the mount daemon, gio, xdg-open) get their standard
// streams and nothing else: a listener they inherit keeps its port open after
// the client closed it, or died.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/fd_read.hpp"
#include "core/command.hpp"
#include "rclonerc/child_process.hpp"

namespace caldrix::osmanager {
namespace {

// The targets of the shell's own open descriptors, one a line.
constexpr const char* kListOwnDescriptors = "for f in /proc/$$/fd/*; do readlink \"$f\" || true; done";

// A listener opened as a library opens one: without close-on-exec.
class InheritableListener {
 public:
  InheritableListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
  }
  ~InheritableListener() { ::close(fd_); }
  // How /proc names it: socket:[inode].
  std::string ProcName() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return "socket:[" + std::to_string(st.st_ino) + "]";
  }

 private:
  int fd_;
};

TEST(ChildDescriptorsTest, ChildrenGetOnlyTheirStandardStreams) {
  const InheritableListener listener;
  struct Case {
    const char* name;
    std::function<std::string()> descriptorsOfChild;
  };
  const Case cases[] = {
      {"command runner (gio, systemctl)",
       [] {
         const auto r = process::execCommandCombinedOutput({"sh", "-c", kListOwnDescriptors});
         EXPECT_TRUE(r.status.has_value());
         return r.output;
       }},
      {"mount daemon",
       [] {
         auto child = rclonerc::ChildProcess::Start(
             "/bin/sh", {"-c", std::string(kListOwnDescriptors) + " >&2"}, {});
         EXPECT_TRUE(child.has_value());
         if (!child) return std::string();
         const int err = (*child)->TakeStderr();
         auto text = ReadFdUpTo(err, 1 << 16);
         ::close(err);
         (*child)->Wait();
         return text.value_or("");
       }},
  };
  for (const auto& c : cases) {
    const std::string seen = c.descriptorsOfChild();
    EXPECT_NE(seen.find("pipe:"), std::string::npos) << c.name << ": " << seen;
    EXPECT_EQ(seen.find(listener.ProcName()), std::string::npos) << c.name << ": " << seen;
    EXPECT_EQ(seen.find("socket:"), std::string::npos) << c.name << ": " << seen;
  }
}

}  // namespace
}  // namespace caldrix::osmanager
