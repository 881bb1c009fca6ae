#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "dial/dialer.hpp"
#include "forward/traffic.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace caldrix::forward {


// Called once when a tunnel has stopped, with the request UUID and objId it
// was started for.
using ConnectionCloseCallback = std::function<void(
    const std::string& uuid, const std::string& objId, const std::optional<Error>& err)>;

struct TunnelView {
  std::string UpstreamAddress;
  std::string DownstreamAddress;
};

// Local TCP port forwards: every connection accepted on a loopback listener is
// relayed through a TLS stream to the portal's tunnel endpoint, after the
// 512-byte session header that carries the item's key.
class TunnelService {
 public:
  ~TunnelService();
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  // Starts a forward and returns its listening address (host:port).
  Result<std::string> StartTunnel(const std::string& uuid, const std::string& objId,
                                  const std::string& secret, int port,
                                  const std::string& upstream, const std::string& downstream);
  void QuitTunnel(const std::string& address);
  void QuitAllTunnels();
  std::vector<TunnelView> ListTunnels() const;
  // What the forward listening on `address` carries now; nullopt when none does.
  std::optional<TrafficSnapshot> Traffic(const std::string& address) const;

  // Set once after construction, before tunnels start.
  void SetOnConnectionCloseCallback(ConnectionCloseCallback callback);
  std::chrono::nanoseconds Timeout() const;

  // The dialler every forward uses; trusted connections may share it.
  const std::shared_ptr<dial::Dialer>& SharedDialer() const;

 private:
  friend std::unique_ptr<TunnelService> NewReverseProxyService(boost::asio::io_context& io,
                                                                log::Logger logger);
  struct Impl;
  explicit TunnelService(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The service with an empty table and the 15-second dial time-out.
std::unique_ptr<TunnelService> NewReverseProxyService(boost::asio::io_context& io,
                                                      log::Logger logger);

// A free port of `host` chosen by the system (free only at that moment).
Result<int> pickRandomPort(const std::string& host);

}  // namespace caldrix::forward
