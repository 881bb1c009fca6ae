#pragma once

// A network namespace joined to the root one by a veth pair, and
// wireguard-go running in it, made and removed by the test.

#include <sys/types.h>

#include <string>
#include <vector>

#include "wg/crypto.hpp"

namespace caldrix::wg::testing {

// A key in the Base64 form of wg(8) and the portal's credentials.
std::string KeyBase64(const Key& key);

// Runs a command to completion; its exit status (-1 when it could not start).
int Run(const std::vector<std::string>& argv);
// Why interop tests cannot run here, or empty.
std::string InteropUnavailable();

class Netns;

// Serves one TCP echo connection inside `ns` on ip:port and sends `bytes` of
// a fixed pattern to it from here; true when every byte came back in order.
// `dir` holds the payload file. The sender runs after `asUser` (a command
// prefix such as setpriv's) when one is given.
bool TcpEchoIntact(const Netns& ns, const std::string& ip, int port, std::size_t bytes, const std::string& dir,
                   const std::vector<std::string>& asUser = {});

class Netns {
 public:
  // Names and addresses are unique per process.
  Netns();
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::string root_ip() const { return prefix_ + ".1"; }
  std::string ns_ip() const { return prefix_ + ".2"; }
  // Runs a command inside the namespace.
  int Exec(std::vector<std::string> argv) const;
  // A socket of `type` created inside the namespace (-1 on failure).
  int Socket(int domain, int type) const;

 private:
  std::string name_;
  std::string veth_root_;
  std::string veth_ns_;
  std::string prefix_;
  bool ok_ = false;
};

// wireguard-go with its kernel TUN inside `ns`, configured with `wg`.
class WireguardGo {
 public:
  WireguardGo(const Netns& ns, std::string ifname, std::string log_path);
  ~WireguardGo();
  WireguardGo(const WireguardGo&) = delete;
  WireguardGo& operator=(const WireguardGo&) = delete;

  // Starts the process and waits for its control socket.
  bool Start();
  // Ends it by pid (idempotent).
  void Stop();
  // `wg set <if> ...` with the private key (hex) passed through a 0600 file.
  bool Configure(const std::string& private_key_hex, const std::vector<std::string>& args);
  const std::string& ifname() const { return ifname_; }
  pid_t pid() const { return pid_; }

 private:
  const Netns& ns_;
  std::string ifname_;
  std::string log_path_;
  pid_t pid_ = -1;
};

}  // namespace caldrix::wg::testing
