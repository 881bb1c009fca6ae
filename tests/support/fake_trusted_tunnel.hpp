#pragma once

// The one test double of the agent and manager tests: a running trusted
// connection without the WireGuard engine. It holds a real TUN adapter of the
// session's name (when asked), ends at its expiry with "expired", and reacts
// to three server host names: "fail.test" refuses the start as a failed dial,
// "die.test" dies with "transport_error" shortly after the start, and
// "route.test" gives its adapter the session's address and routes through
// the real netlink configuration (the user's rules go with the tunnel).
// Tests may set its link state (observers hear of it at once) and its traffic.

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "trusted/tunnel.hpp"

namespace caldrix::testing {

class FakeTrustedTunnel : public trusted::Tunnel {
 public:
  // Owns `tunFd` (an adapter's descriptor, or -1 for none).
  FakeTrustedTunnel(const trusted::VPNSession& s, int tunFd);
  ~FakeTrustedTunnel() override;

  void Close() override;
  const Done& DoneSignal() const override { return done_; }
  std::pair<std::string, std::optional<Error>> CloseReason() const override;
  std::string InterfaceName() const override { return ifName_; }
  // rx 1000, tx 2000, a handshake at the start.
  Result<std::string> IpcGet() const override;
  // What SetTraffic set, else the engine text's figures.
  std::optional<trusted::UapiCounters> Traffic() const override;
  trusted::LinkStatus Link() const override;
  void WatchLink(trusted::LinkObserver observer) override;

  // Tells every observer on the calling thread.
  void SetLink(const trusted::LinkStatus& link);
  void SetTraffic(std::optional<trusted::UapiCounters> traffic);

 private:
  void closeWithReason(std::string reason, std::optional<Error> err);

  std::string ifName_;
  int tunFd_;
  std::optional<trusted::UserRouting> routing_;
  std::chrono::system_clock::time_point started_;
  Done done_;
  Done stop_;
  Once once_;
  mutable std::mutex mu_;
  std::string reason_;
  std::optional<Error> err_;
  trusted::LinkStatus link_;
  std::vector<trusted::LinkObserver> observers_;
  std::optional<std::optional<trusted::UapiCounters>> traffic_;  // outer empty: not set
  std::thread watcher_;
};

trusted::TrustedTunnelStarter FakeTrustedTunnelStarter(bool createAdapter);

}  // namespace caldrix::testing
