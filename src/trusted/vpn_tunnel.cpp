#include "trusted/vpn_tunnel.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <ctime>

#include "core/text.hpp"
#include "core/background_loop.hpp"
#include "trusted/linux/iface_config.hpp"
#include "trusted/linux/linux_tun.hpp"
#include "trusted/trusted_start.hpp"

namespace caldrix::trusted {

namespace {

constexpr int kPersistentKeepalive = 25;
constexpr std::size_t kMaxAllowedIPs = 32;

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool IsHexKey(const std::string& key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Checked again here although every caller validates sessions first: the
// configuration is line-based text, and a value with a line break would add
// lines of its own.
std::optional<std::string> UnsafeSessionField(const VPNSession& s) {
  if (!IsHexKey(s.ClientPrivateKey)) return "private key is not 64 hexadecimal digits";
  if (!IsHexKey(s.ServerPublicKey)) return "public key is not 64 hexadecimal digits";
  // One route and one configuration line each: the count stays small.
  if (s.AllowedIPs.empty() || s.AllowedIPs.size() > kMaxAllowedIPs) {
    return std::to_string(s.AllowedIPs.size()) + " allowed networks (1 to " +
           std::to_string(kMaxAllowedIPs) + ")";
  }
  for (const auto& a : s.AllowedIPs) {
    if (HasLineBreak(a)) return "allowed network " + text::Quote(a) + " holds a line break";
  }
  return std::nullopt;
}

// Hands the engine's records to the service logger with their origin.
class EngineSink final : public log::Sink {
 public:
  explicit EngineSink(log::Logger service) : service_(std::move(service)) {}
  void Write(const log::Record& r) override {
    const bool failure = r.level >= log::Level::Warn;
    log::Attrs attrs = r.attrs;
    attrs.emplace_back("wg", failure ? "error" : "verbose");
    service_.LogAttrs(failure ? log::Level::Error : log::Level::Debug, r.msg, std::move(attrs));
  }

 private:
  log::Logger service_;
};

}  // namespace

std::string buildWGConfig(const VPNSession& session) {
  std::string out;
  out += "private_key=" + session.ClientPrivateKey + "\n";
  out += "public_key=" + session.ServerPublicKey + "\n";
  out += "endpoint=0.0.0.0:51820\n";
  out += "persistent_keepalive_interval=" + std::to_string(kPersistentKeepalive) + "\n";
  for (const auto& a : session.AllowedIPs) out += "allowed_ip=" + a + "\n";
  return out;
}

log::Logger NewEngineLogger(const log::Logger& service) {
  return log::Logger({std::make_shared<EngineSink>(service)}, log::Level::Debug);
}

VPNTunnel::~VPNTunnel() {
  // An owner that lets go without closing still gets its adapter removed.
  closeWithReason(std::string(kReasonClientRequest), std::nullopt);
  if (core_->bind) core_->bind->SetOnDead(nullptr);
  // The timer lets go of the core at once instead of at the expiry.
  if (expiry_) boost::asio::post(expiry_->get_executor(), [timer = expiry_] { timer->cancel(); });
}

void VPNTunnel::Close() { closeWithReason(std::string(kReasonClientRequest), std::nullopt); }

Result<std::string> VPNTunnel::IpcGet() const {
  if (core_->done.IsClosed() || !core_->dev) return Fail("trusted: the connection has ended");
  auto uapi = core_->dev->IpcGet();
  if (!uapi) return uapi;
  return WithoutKeys(*uapi);
}

LinkStatus VPNTunnel::Link() const { return core_->redialer ? core_->redialer->Link() : LinkStatus{}; }

void VPNTunnel::WatchLink(LinkObserver observer) {
  if (core_->redialer) core_->redialer->Watch(std::move(observer));
}

std::pair<std::string, std::optional<Error>> VPNTunnel::CloseReason() const {
  std::lock_guard lock(core_->mu);
  return {core_->closeReason, core_->closeErr};
}

void VPNTunnel::closeWithReason(const std::string& reason, std::optional<Error> err) {
  core_->CloseWithReason(reason, std::move(err));
}

void VPNTunnel::Core::CloseWithReason(const std::string& reason, std::optional<Error> err) {
  closeOnce.Do([&] {
    {
      std::lock_guard lock(mu);
      closeReason = reason;
      closeErr = std::move(err);
    }
    // Its watches hold it (and the bind) until they end.
    if (redialer) redialer->Stop();
    if (dev) dev->Close();
    if (bind) bind->CloseConn();
    if (tunDev) tunDev->Close();
    if (routing) {
      if (auto st = RemoveUserRules(routing->table); !st)
        logger.Warn("rule for the user's traffic not removed", {{"table", routing->table}, {"error", st.error()}});
    }
    // Only now: whoever waits may reuse the adapter's name at once.
    done.Close();
  });
}

void VPNTunnel::startExpiryWatcher() {
  const auto expiresAt = session_.ExpiresAt;
  const auto left = expiresAt - std::chrono::system_clock::now();
  if (left <= std::chrono::system_clock::duration::zero()) {
    logger_.Warn("Trusted connection already expired on start", {{"expires_at", FormatTime(expiresAt)}});
    boost::asio::post(BackgroundExecutor(), [core = core_] { core->CloseWithReason("expired", std::nullopt); });
    return;
  }
  expiry_ = std::make_shared<boost::asio::steady_timer>(
      BackgroundExecutor(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  expiry_->async_wait([core = core_, logger = logger_, expiresAt](boost::system::error_code ec) {
    if (ec || core->done.IsClosed()) return;
    logger.Info("Trusted connection TTL expired, closing", {{"expires_at", FormatTime(expiresAt)}});
    core->CloseWithReason("expired", std::nullopt);
  });
}

void VPNTunnel::onTransportDead(const Error& err) {
  // A redial the endpoint refused ends the connection: it will not take
  // the session back.
  if (core_->redialer && !Is(err, ErrRedialRefused())) {
    core_->redialer->OnLost(err);
    return;
  }
  logger_.Warn("Trusted connection transport died, closing", {{"error", err}});
  // The report comes on an engine thread and the teardown waits for the
  // engine's threads, so the teardown runs on the background loop.
  boost::asio::post(BackgroundExecutor(), [core = core_, err] { core->CloseWithReason("transport_error", err); });
}

// Builds a tunnel step by step; befriended so the record stays closed to
// everybody else.
struct TunnelStarter {
  static Result<std::shared_ptr<VPNTunnel>> Start(const TrustedStartDeps& deps,
                                                  const VPNSession& session,
                                                  std::shared_ptr<dial::TlsConn> stream,
                                                  std::optional<StreamRecovery> recovery) {
    if (!stream) return Fail("trusted: no stream");
    if (auto bad = UnsafeSessionField(session)) {
      stream->Close();
      return Fail("trusted: invalid session: " + *bad);
    }
    if (auto st = ensureTunDriver(deps.envType, &deps.logger); !st) {
      stream->Close();
      return FailWrap("trusted: ensure tun driver", st.error());
    }
    const std::string name =
        session.InterfaceName.empty() ? std::string(kDefaultTunName) : session.InterfaceName;
    auto tun = LinuxTun::Create(name, kTunMtu);
    if (!tun) {
      stream->Close();
      return FailWrap("trusted: create tun " + text::Quote(name), tun.error());
    }
    auto ifName = (*tun)->Name();
    if (!ifName) {
      (*tun)->Close();
      stream->Close();
      return FailWrap("trusted: tun name", ifName.error());
    }
    auto bind = NewTCPBind(stream);
    auto dev = deps.newDevice(*tun, bind, NewEngineLogger(deps.logger));
    if (!dev) {
      bind->CloseConn();
      (*tun)->Close();
      return FailWrap("trusted: create device", dev.error());
    }

    auto t = std::shared_ptr<VPNTunnel>(new VPNTunnel());
    t->session_ = session;
    t->ifName_ = *ifName;
    t->core_->dev = std::move(*dev);
    t->core_->tunDev = *tun;
    t->core_->bind = bind;
    t->logger_ = deps.logger.With({{"trusted_server", session.ServerAddr}, {"trusted_iface", *ifName}});
    // Not a reference: an engine thread must never end up running the
    // destructor, which waits for the engine's threads. The destructor's
    // teardown joins every engine thread that reports, then drops the handler.
    bind->SetOnDead([raw = t.get()](const Error& err) { raw->onTransportDead(err); });
    if (recovery && recovery->settings.window > std::chrono::seconds::zero()) {
      bind->EnableRedial();
      // Not the core itself: the core owns the redialer.
      t->core_->redialer = StreamRedialer::Create(
          bind, std::move(recovery->dial), recovery->settings, t->logger_,
          [core = std::weak_ptr<VPNTunnel::Core>(t->core_)](const Error& err) {
            if (auto c = core.lock()) c->CloseWithReason(std::string(kReasonTransportError), err);
          },
          [core = std::weak_ptr<VPNTunnel::Core>(t->core_)] {
            if (auto c = core.lock()) c->dev->HandshakeNow();
          });
    }

    if (auto st = t->core_->dev->IpcSet(buildWGConfig(session)); !st) {
      t->closeWithReason(std::string(kReasonTransportError), st.error());
      return FailWrap("trusted: wg ipc set", st.error());
    }
    // With this transport bringing the engine up cannot fail; a failure
    // would still show as the stream's death.
    if (auto st = t->core_->dev->Up(); !st) {
      t->logger_.Warn("engine did not come up", {{"error", st.error()}});
    }
    t->core_->routing = session.Routing;
    t->core_->logger = t->logger_;
    if (auto st = configureInterface(*t->core_->tunDev, t->ifName_, session.AssignedIP,
                                     session.AllowedIPs, &deps.logger, session.Routing);
        !st) {
      t->closeWithReason(std::string(kReasonTransportError), st.error());
      return FailWrap("trusted: configure interface " + t->ifName_, st.error());
    }
    t->startExpiryWatcher();
    if (t->core_->redialer) t->core_->redialer->Start();
    t->logger_.Info("Trusted connection started",
                    {{"assigned_ip", session.AssignedIP},
                     {"allowed_ips", log::StringList(session.AllowedIPs)},
                     {"expires_at", FormatTime(session.ExpiresAt)}});
    return t;
  }
};

Result<std::shared_ptr<VPNTunnel>> StartVPNTunnelConn(const TrustedStartDeps& deps,
                                                      const VPNSession& session,
                                                      std::shared_ptr<dial::TlsConn> stream,
                                                      std::optional<StreamRecovery> recovery) {
  return TunnelStarter::Start(deps, session, std::move(stream), std::move(recovery));
}

}  // namespace caldrix::trusted
