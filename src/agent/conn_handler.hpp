#pragma once

// One client of the agent: its requests in arrival order, its tunnels, and
// the teardown of everything it started when it goes away.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/token_bucket.hpp"
#include "core/logger.hpp"
#include "p2p/trusted_tunnel.hpp"
#include "vpnipc/protocol.hpp"
#include "vpnipc/records.hpp"
#include "vpnipc/rfc3339.hpp"
#include "vpnipc/stream.hpp"

namespace caldrix::agent {

class Server;

// A connection that has not greeted within this time is let go, so idle
// sockets cannot hold the agent's few places.
inline constexpr std::chrono::seconds kHelloDeadline{5};

struct TunnelEntry {
  std::string id;
  std::shared_ptr<p2p::TrustedTunnel> tunnel;
  int ifaceIdx = 0;
  std::string ifaceName;
  std::string server;
  std::string assigned;
  vpnipc::ZonedTime startedAt;
  vpnipc::ZonedTime expiresAt;
};

class ConnHandler : public std::enable_shared_from_this<ConnHandler> {
 public:
  ConnHandler(Server& srv, std::shared_ptr<vpnipc::Conn> conn, log::Logger logger,
              vpnipc::PeerCred peer);

  // Reads and answers requests until the connection ends, then cleans up.
  void serve();
  Status writeEnvelope(const vpnipc::Envelope& env);
  vpnipc::Conn& conn() { return *conn_; }
  vpnipc::AdminConnection snapshot();
  uid_t peerUid() const { return peer_.uid; }

 private:
  bool handleRequest(const vpnipc::Envelope& env);
  bool handleHello(const vpnipc::Envelope& env);
  void handleStartTunnel(const vpnipc::Envelope& env);
  void handleStopTunnel(const vpnipc::Envelope& env);
  void handleStatus(const vpnipc::Envelope& env);
  void handleAgentStatus(const vpnipc::Envelope& env);
  void watchTunnel(const std::shared_ptr<TunnelEntry>& entry);
  std::shared_ptr<TunnelEntry> takeTunnel(const std::string& id);
  bool hasTunnels();
  void cleanup();

  void respondOK(std::uint64_t id, std::string result);
  void respondErr(std::uint64_t id, std::string_view code, std::string message);
  void sendEvent(std::string_view name, std::string data);

  Server& srv_;
  std::shared_ptr<vpnipc::Conn> conn_;
  log::Logger logger_;
  vpnipc::PeerCred peer_;
  bool helloDone_ = false;
  StartBucket rootBucket_;  // used for root's connection only
  std::mutex tmu_;
  std::map<std::string, std::shared_ptr<TunnelEntry>> tunnels_;
};

}  // namespace caldrix::agent
