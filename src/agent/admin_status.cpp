/*
 * Asks the running agent for its status over the agent socket and turns the reply into a text
 * table. QueryAdminStatus dials with a 2-second limit, then sends hello (id 0) and agent_status
 * (id 1) through Exchange. Each exchange writes one line and waits up to kWait for one reply line.
 * FormatAdminTable lays out the decoded result in fixed-width columns.
 */
#include "agent/admin_status.hpp"

#include <cstdio>

#include "core/text.hpp"
#include "agent_protocol/protocol.hpp"
#include "agent_protocol/rfc3339.hpp"
#include "agent_protocol/stream.hpp"

namespace caldrix::agent {
namespace {

constexpr std::chrono::seconds kWait{5};

// Fails on a write error, a read error, a closed connection (an empty line result), an undecodable
// reply, or any reply whose ok is not true. It uses the agent's error message when one is given.
Result<agent_protocol::Envelope> Exchange(agent_protocol::Conn& conn, const agent_protocol::Envelope& req) {
  if (auto st = conn.WriteLine(agent_protocol::EncodeEnvelope(req)); !st) return Fail(st.error());
  auto line = conn.ReadLine(kWait);
  if (!line) return Fail(line.error());
  if (!*line) return Fail("connection closed by the Caldrix Agent");
  auto env = agent_protocol::DecodeEnvelope(**line);
  if (!env) return Fail(env.error());
  if (env->ok != true) return Fail(env->error ? env->error->message : "malformed response");
  return env;
}

// Counts time until rfc when until is set, else time since it, rounded to whole seconds; for
// example, 90.6 s becomes 91 s. An unparseable timestamp gives "?".
std::string Age(std::chrono::system_clock::time_point now, const std::string& rfc, bool until) {
  auto t = agent_protocol::ParseRFC3339(rfc);
  if (!t) return "?";
  const auto d = until ? t->at - now : now - t->at;
  return text::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

}  // namespace

Result<agent_protocol::AdminStatusResult> QueryAdminStatus(const std::string& socketPath) {
  auto conn = agent_protocol::Dial(socketPath, std::chrono::seconds(2));
  if (!conn) return FailWrap("connect " + socketPath, conn.error());
  auto hello = Exchange(**conn, agent_protocol::Request(0, agent_protocol::op::kHello,
                                                agent_protocol::ToJson(agent_protocol::HelloParams{agent_protocol::kProtocolVersion, ""})));
  if (!hello) return FailWrap("hello", hello.error());
  auto reply = Exchange(**conn, agent_protocol::Request(1, agent_protocol::op::kAgentStatus, ""));
  if (!reply) return FailWrap("agent_status", reply.error());
  agent_protocol::AdminStatusResult out;
  if (auto st = agent_protocol::FromJson(reply->result, out); !st) return FailWrap("agent_status", st.error());
  return out;
}

std::string FormatAdminTable(const agent_protocol::AdminStatusResult& s, std::chrono::system_clock::time_point now) {
  std::string out;
  // snprintf cuts any row longer than 511 characters instead of writing past the buffer.
  char line[512];
  std::snprintf(line, sizeof line, "%-6s %-8s %-24s %-4s %-12s %-10s %-10s %12s %12s %-14s %-12s %10s\n", "UID",
                "PID", "TUNNEL", "SLOT", "IFACE", "AGE", "EXPIRES", "RX", "TX", "HANDSHAKE", "LINK", "RECONNECTS");
  out += line;
  for (const auto& c : s.connections) {
    // A connection with no tunnels still gets a row, holding only its uid, its pid and "-".
    if (c.tunnels.empty()) {
      std::snprintf(line, sizeof line, "%-6lld %-8lld %-24s\n", static_cast<long long>(c.uid),
                    static_cast<long long>(c.pid), "-");
      out += line;
    }
    for (const auto& t : c.tunnels) {
      const auto& f = t.figures;
      // A negative handshake age means no handshake yet and is shown as "never"; otherwise the age
      // is shown with " ago".
      const std::string hs = f.handshakeAgeSec < 0 ? "never"
                                                   : text::FormatDuration(std::chrono::seconds(f.handshakeAgeSec)) + " ago";
      std::snprintf(line, sizeof line, "%-6lld %-8lld %-24s %-4lld %-12s %-10s %-10s %12lld %12lld %-14s %-12s %10lld\n",
                    static_cast<long long>(c.uid), static_cast<long long>(c.pid), t.tunnelId.c_str(),
                    static_cast<long long>(t.slot), t.interfaceName.c_str(), Age(now, t.startedAt, false).c_str(),
                    Age(now, t.expiresAt, true).c_str(), static_cast<long long>(f.rxBytes),
                    static_cast<long long>(f.txBytes), hs.c_str(), f.reconnecting ? "reconnecting" : "up",
                    static_cast<long long>(f.reconnects));
      out += line;
    }
  }
  return out;
}

}  // namespace caldrix::agent
