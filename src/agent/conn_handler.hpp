#pragma once

// One client of the agent: its requests in arrival order, its tunnels, and
// the teardown of everything it started when it goes away.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/link_reports.hpp"
#include "agent/token_bucket.hpp"
#include "core/logger.hpp"
#include "trusted/tunnel.hpp"
#include "agent_protocol/protocol.hpp"
#include "agent_protocol/records.hpp"
#include "agent_protocol/rfc3339.hpp"
#include "agent_protocol/stream.hpp"

namespace caldrix::agent {

class Server;

// A connection that has not greeted within this time is let go, so idle
// sockets cannot hold the agent's few places.
inline constexpr std::chrono::seconds kHelloDeadline{5};

struct TunnelEntry {
  std::string id;
  std::shared_ptr<trusted::Tunnel> tunnel;
  int ifaceIdx = 0;
  std::string ifaceName;
  std::string server;
  std::string assigned;
  agent_protocol::ZonedTime startedAt;
  agent_protocol::ZonedTime expiresAt;
  std::shared_ptr<LinkReports> links = std::make_shared<LinkReports>();
};

class ConnHandler : public std::enable_shared_from_this<ConnHandler> {
 public:
  ConnHandler(Server& srv, std::shared_ptr<agent_protocol::Conn> conn, log::Logger logger,
              agent_protocol::PeerCred peer);

  // Reads and answers requests until the connection ends, then cleans up.
  void serve();
  Status writeEnvelope(const agent_protocol::Envelope& env);
  agent_protocol::Conn& conn() { return *conn_; }
  agent_protocol::AdminConnection snapshot();
  uid_t peerUid() const { return peer_.uid; }

 private:
  bool handleRequest(const agent_protocol::Envelope& env);
  bool handleHello(const agent_protocol::Envelope& env);
  void handleStartTunnel(const agent_protocol::Envelope& env);
  void handleStopTunnel(const agent_protocol::Envelope& env);
  void handleStatus(const agent_protocol::Envelope& env);
  void handleAgentStatus(const agent_protocol::Envelope& env);
  void watchTunnel(const std::shared_ptr<TunnelEntry>& entry);
  void reportLink(const TunnelEntry& entry, const trusted::LinkStatus& link);
  bool owns(const TunnelEntry& entry);
  std::vector<std::shared_ptr<TunnelEntry>> entries();
  std::shared_ptr<TunnelEntry> takeTunnel(const std::string& id);
  bool hasTunnels();
  void cleanup();

  void respondOK(std::uint64_t id, std::string result);
  void respondErr(std::uint64_t id, std::string_view code, std::string message);
  void sendEvent(std::string_view name, std::string data);

  Server& srv_;
  std::shared_ptr<agent_protocol::Conn> conn_;
  log::Logger logger_;
  agent_protocol::PeerCred peer_;
  bool helloDone_ = false;
  StartBucket rootBucket_;  // used for root's connection only
  std::mutex tmu_;
  std::map<std::string, std::shared_ptr<TunnelEntry>> tunnels_;
};

}  // namespace caldrix::agent
