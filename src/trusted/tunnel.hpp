#pragma once

// A running trusted connection as its owners see it (the client, through
// either manager, and the agent): close it, wait for its end, read why it
// ended, its adapter and the engine's live counters.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/done.hpp"
#include "core/error.hpp"
#include "trusted/uapi_counters.hpp"
#include "trusted/vpn_session.hpp"

namespace caldrix::trusted {

inline constexpr std::string_view kReasonClientRequest = "client_request";
inline constexpr std::string_view kReasonExpired = "expired";
inline constexpr std::string_view kReasonTransportError = "transport_error";

// In the cause chain of a start that failed because the tunnel server could
// not be reached (refused, unreachable, timed out, TLS refused).
inline const Error& DialFailed() {
  static const Error e = Error::New("the tunnel server could not be reached");
  return e;
}

// The state of a connection's stream to its tunnel endpoint.
struct LinkStatus {
  bool reconnecting = false;     // the stream was lost and is being redialled
  std::uint64_t reconnects = 0;  // lost streams brought back so far
  std::string lostBecause;       // why the stream was last lost
};

// Told of every change of a connection's LinkStatus.
using LinkObserver = std::function<void(const LinkStatus&)>;

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Ends the connection with reason "client_request" (unless it already
  // ended); returns once it has ended.
  virtual void Close() = 0;
  virtual const Done& DoneSignal() const = 0;
  // Why it ended and the failure that ended it; meaningful once Done fired.
  virtual std::pair<std::string, std::optional<Error>> CloseReason() const = 0;
  // The adapter's actual name.
  virtual std::string InterfaceName() const = 0;
  // The engine's "get=1" answer: per peer rx_bytes, tx_bytes and
  // last_handshake_time_sec/_nsec lines, never a key. Only the process that
  // runs the engine has it.
  virtual Result<std::string> IpcGet() const = 0;
  // What it carried so far, summed over its peers; nullopt once it ended or
  // where this process cannot read it.
  virtual std::optional<UapiCounters> Traffic() const {
    auto text = IpcGet();
    if (!text) return std::nullopt;
    return ParseUapiCounters(*text);
  }
  // Whether its stream is being redialled, and how often it came back.
  virtual LinkStatus Link() const { return {}; }
  // `observer` runs on each change of Link(), on a background thread, until
  // the connection ends: it must return quickly and not call the tunnel.
  virtual void WatchLink(LinkObserver observer) { (void)observer; }
};

// Starts one trusted connection; the interface name comes from the session.
using TrustedTunnelStarter =
    std::function<Result<std::shared_ptr<Tunnel>>(const VPNSession& session)>;

}  // namespace caldrix::trusted
