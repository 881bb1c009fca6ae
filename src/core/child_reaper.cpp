#include "core/child_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace caldrix::process {
namespace {

// Without pidfds (kernels before 5.3) the children are looked at this often.
constexpr int kPollWithoutPidfdMs = 200;

int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// One thread polls a descriptor per child: no SIGCHLD handler, and no
// waitpid(-1) that would take children other code waits for.
class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}
  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    for (const Child& c : children_) {
      if (c.pidfd >= 0) ::close(c.pidfd);
    }
    ::close(wake_);
  }

  void Add(pid_t pid, std::function<void(int)> onExit) {
    {
      std::lock_guard lock(mu_);
      children_.push_back({pid, OpenPidfd(pid), std::move(onExit)});
    }
    wake();
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1 without pidfd support
    std::function<void(int)> onExit;
  };

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      bool withoutPidfd = false;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        for (const Child& c : children_) {
          if (c.pidfd >= 0) fds.push_back({c.pidfd, POLLIN, 0});
          withoutPidfd = withoutPidfd || c.pidfd < 0;
        }
      }
      if (::poll(fds.data(), fds.size(), withoutPidfd ? kPollWithoutPidfdMs : -1) < 0 && errno != EINTR) return;
      std::uint64_t drained = 0;
      (void)!::read(wake_, &drained, sizeof drained);
      for (auto& [pidfd, status, onExit] : takeEnded()) {
        if (pidfd >= 0) ::close(pidfd);
        if (onExit) onExit(status);
      }
    }
  }

  struct Ended {
    int pidfd;
    int status;
    std::function<void(int)> onExit;
  };

  // The children that have ended, waited for and taken off the list.
  std::vector<Ended> takeEnded() {
    std::vector<Ended> ended;
    std::lock_guard lock(mu_);
    for (auto it = children_.begin(); it != children_.end();) {
      int status = 0;
      pid_t rc = 0;
      do {
        rc = ::waitpid(it->pid, &status, WNOHANG);
      } while (rc < 0 && errno == EINTR);
      // ECHILD: somebody else took it; nothing left to wait for.
      if (rc == 0) {
        ++it;
        continue;
      }
      ended.push_back({it->pidfd, rc < 0 ? -1 : status, std::move(it->onExit)});
      it = children_.erase(it);
    }
    return ended;
  }

  std::mutex mu_;
  std::vector<Child> children_;
  bool stopping_ = false;
  const int wake_;
  std::thread thread_;
};

}  // namespace

void Reap(pid_t pid, std::function<void(int status)> onExit) {
  static Reaper reaper;
  reaper.Add(pid, std::move(onExit));
}

}  // namespace caldrix::process
