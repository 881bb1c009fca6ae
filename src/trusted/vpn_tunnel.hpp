#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/done.hpp"
#include "dial/dialer.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "trusted/device_factory.hpp"
#include "trusted/redial_settings.hpp"
#include "trusted/stream_redialer.hpp"
#include "trusted/tcp_bind.hpp"
#include "dial/tls_conn.hpp"
#include "trusted/tunnel.hpp"
#include "trusted/vpn_session.hpp"
#include "wg/device.hpp"
#include "wg/tun.hpp"

namespace caldrix::trusted {

// The engine's configuration for a session: key, peer, fixed endpoint,
// keepalive and one allowed_ip line per network, each line ending in "\n".
std::string buildWGConfig(const VPNSession& session);

// A logger for the engine: its detail records become debug records tagged
// wg="verbose", its warnings and errors error records tagged wg="error",
// all written to `service`.
log::Logger NewEngineLogger(const log::Logger& service);

// One running trusted connection: the engine on a TUN adapter, its datagrams
// framed in one TLS stream. It ends once, through closeWithReason, when its
// owner closes it, when it expires or when the stream dies.
class VPNTunnel final : public Tunnel, public std::enable_shared_from_this<VPNTunnel> {
 public:
  ~VPNTunnel() override;
  VPNTunnel(const VPNTunnel&) = delete;
  VPNTunnel& operator=(const VPNTunnel&) = delete;

  // Ends it with "client_request" unless it has already ended.
  void Close() override;
  const caldrix::Done& DoneSignal() const override { return core_->done; }
  // Why it ended and the failure that ended it; set before Done fires.
  std::pair<std::string, std::optional<Error>> CloseReason() const override;
  std::string InterfaceName() const override { return ifName_; }
  // The engine's "get=1" answer without its keys; an error once the tunnel
  // has ended.
  Result<std::string> IpcGet() const override;
  LinkStatus Link() const override;
  void WatchLink(LinkObserver observer) override;

  // Runs the teardown once; the first reason wins and every caller returns
  // only when the teardown is complete.
  void closeWithReason(const std::string& reason, std::optional<Error> err);

 private:
  friend struct TunnelStarter;
  // What the teardown needs. The expiry timer and the death report hold
  // this, never the tunnel: the tunnel's last owner then always runs its
  // destructor, whose teardown waits for any teardown already running, so
  // none is still running once the owner has let go.
  struct Core {
    std::unique_ptr<wg::Device> dev;
    std::shared_ptr<wg::TunDevice> tunDev;
    std::shared_ptr<TCPBind> bind;
    caldrix::Done done;
    Once closeOnce;
    mutable std::mutex mu;  // the close reason
    std::string closeReason;
    std::optional<Error> closeErr;
    // The user's rules go with the tunnel; its table's routes go with the adapter.
    std::optional<UserRouting> routing;
    log::Logger logger;
    // Brings a lost stream back; none when the connection ends with it.
    std::shared_ptr<StreamRedialer> redialer;

    void CloseWithReason(const std::string& reason, std::optional<Error> err);
  };

  VPNTunnel() = default;
  // Closes the tunnel with "expired" at the session's expiry, unless it
  // ends first; a timer of the background loop, so no thread waits for it.
  void startExpiryWatcher();
  void onTransportDead(const Error& err);

  VPNSession session_;
  std::string ifName_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  log::Logger logger_;
  // Used on the background loop's thread only.
  std::shared_ptr<boost::asio::steady_timer> expiry_;
};

// What a start needs from the program: its environment label, its logger
// and the engine's factory.
struct TrustedStartDeps {
  std::string envType;
  log::Logger logger;
  DeviceFactory newDevice;
};

// How a connection brings its stream back after a loss.
struct StreamRecovery {
  StreamDialer dial;
  RedialSettings settings;
};

// Starts a trusted connection on an already connected stream; the stream
// belongs to the start from here on and is closed by every failure. Without
// `recovery` (or with a zero window) a lost stream ends the connection.
Result<std::shared_ptr<VPNTunnel>> StartVPNTunnelConn(const TrustedStartDeps& deps,
                                                      const VPNSession& session,
                                                      std::shared_ptr<dial::TlsConn> stream,
                                                      std::optional<StreamRecovery> recovery = std::nullopt);

// Dials the session's endpoint through `dialer` (session header first) and
// starts on that stream; a lost stream is redialled the same way. Blocking
// (dial, adapter set-up with its retries): call from a worker thread, never
// from an I/O thread.
Result<std::shared_ptr<VPNTunnel>> StartVPNTunnel(const dial::Dialer& dialer,
                                                  const TrustedStartDeps& deps,
                                                  const VPNSession& session,
                                                  RedialSettings redial = RedialSettingsFromEnv());

// A start with the real engine. Kept in a file of its own: only programs
// that run trusted connections pull in the engine.
TrustedStartDeps WithRealEngine(std::string envType, log::Logger logger);

}  // namespace caldrix::trusted
