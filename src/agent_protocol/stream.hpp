#pragma once

// One end of the agent socket: whole lines in, whole lines out under a write
// deadline, and a shutdown that any thread may call to end the other side's
// blocking read.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "agent_protocol/framing.hpp"

namespace caldrix::agent_protocol {

inline constexpr std::chrono::seconds kWriteDeadline{5};

// The error a read reports for a line longer than the limit.
const Error& LineTooLong();

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class Conn {
 public:
  // Takes ownership of a connected stream socket.
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next non-empty line; nullopt at the end of the stream. Only one
  // thread reads. With a timeout, waiting longer fails with ETIMEDOUT.
  Result<std::optional<std::string>> ReadLine(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Writes `line` and a line feed, whole, within `deadline`; writers are
  // serialised so lines never interleave.
  Status WriteLine(std::string_view line, std::chrono::milliseconds deadline = kWriteDeadline);
  // Ends both directions; a blocked read returns the end of the stream.
  void Shutdown();
  bool WasShutdown() const { return shutdown_.load(); }
  Result<PeerCred> Peer() const;

 private:
  int fd_;
  std::atomic<bool> shutdown_{false};
  std::mutex writeMu_;
  LineSplitter lines_;
  bool eof_ = false;
};

// Connects to the socket at `path` within `timeout`. The error keeps the
// system error code (ENOENT, ECONNREFUSED, EACCES, ...).
Result<std::shared_ptr<Conn>> Dial(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace caldrix::agent_protocol
