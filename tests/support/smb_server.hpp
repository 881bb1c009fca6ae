#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/error.hpp"

namespace caldrix::testing {

struct SmbServerOptions {
  std::string share = "share";
  std::string password = "Smb-pass-1";
};

// A private smbd on 127.0.0.1 and a free port: its own smb.conf and state
// folders under a temp folder (no system configuration, no nmbd, no winbindd),
// one writable share backed by a temp folder, and one user with a password.
// The user is the current Unix user: smbd needs an account behind each user
// and tests must not create system accounts.
class SmbServer {
 public:
  // Starts smbd and waits until it accepts connections; the error carries
  // smbd's log when it does not come up.
  static Result<std::unique_ptr<SmbServer>> Start(SmbServerOptions options = {});
  // Stops smbd (and the session processes it forked) by pid and removes the
  // temp folder.
  ~SmbServer();
  SmbServer(const SmbServer&) = delete;
  SmbServer& operator=(const SmbServer&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  const std::string& Share() const { return options_.share; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return options_.password; }
  // The folder behind the share.
  const std::string& ShareDir() const { return shareDir_; }
  // smb://127.0.0.1:PORT/SHARE
  std::string Url() const;
  pid_t Pid() const { return pid_; }
  // What smbd wrote so far.
  std::string Log() const;

 private:
  explicit SmbServer(SmbServerOptions options) : options_(std::move(options)) {}
  Status start();
  void stop();

  SmbServerOptions options_;
  std::string root_, shareDir_, user_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Why no smbd can run here (not installed, not root); empty when one can.
std::string SmbUnavailableReason();

}  // namespace caldrix::testing
