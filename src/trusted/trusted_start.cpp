#include "trusted/trusted_start.hpp"

#include "core/text.hpp"
#include "trusted/vpn_tunnel.hpp"

namespace caldrix::trusted {
namespace {

class VPNTunnelHandle final : public TrustedTunnel {
 public:
  explicit VPNTunnelHandle(std::shared_ptr<VPNTunnel> t) : t_(std::move(t)) {}
  void Close() override { t_->Close(); }
  const caldrix::Done& DoneSignal() const override { return t_->Done(); }
  std::pair<std::string, std::optional<Error>> CloseReason() const override {
    return t_->CloseReason();
  }
  std::string InterfaceName() const override { return t_->InterfaceName(); }
  Result<std::string> IpcGet() const override {
    auto uapi = t_->IpcGet();
    if (!uapi) return uapi;
    return WithoutKeys(*uapi);
  }

 private:
  std::shared_ptr<VPNTunnel> t_;
};

}  // namespace

std::string WithoutKeys(const std::string& uapi) {
  std::string out;
  for (const std::string& line : text::Split(uapi, '\n')) {
    if (line.empty() || line.starts_with("private_key=") || line.starts_with("preshared_key=")) {
      continue;
    }
    out += line;
    out += '\n';
  }
  return out;
}

TrustedTunnelStarter NewTrustedTunnelStarter(std::shared_ptr<const dial::Dialer> dialer,
                                             std::string envType, log::Logger logger) {
  return [dialer = std::move(dialer), deps = WithRealEngine(std::move(envType), std::move(logger))](
             const VPNSession& session) -> Result<std::shared_ptr<TrustedTunnel>> {
    auto started = StartVPNTunnel(*dialer, deps, session);
    if (!started) return Fail(started.error());
    return std::make_shared<VPNTunnelHandle>(std::move(*started));
  };
}

}  // namespace caldrix::trusted
