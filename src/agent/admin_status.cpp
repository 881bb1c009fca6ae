#include "agent/admin_status.hpp"

#include <cstdio>

#include "core/text.hpp"
#include "vpnipc/protocol.hpp"
#include "vpnipc/rfc3339.hpp"
#include "vpnipc/stream.hpp"

namespace caldrix::agent {
namespace {

constexpr std::chrono::seconds kWait{5};

Result<vpnipc::Envelope> Exchange(vpnipc::Conn& conn, const vpnipc::Envelope& req) {
  if (auto st = conn.WriteLine(vpnipc::EncodeEnvelope(req)); !st) return Fail(st.error());
  auto line = conn.ReadLine(kWait);
  if (!line) return Fail(line.error());
  if (!*line) return Fail("connection closed by the Caldrix Agent");
  auto env = vpnipc::DecodeEnvelope(**line);
  if (!env) return Fail(env.error());
  if (env->ok != true) return Fail(env->error ? env->error->message : "malformed response");
  return env;
}

std::string Age(std::chrono::system_clock::time_point now, const std::string& rfc, bool until) {
  auto t = vpnipc::ParseRFC3339(rfc);
  if (!t) return "?";
  const auto d = until ? t->at - now : now - t->at;
  return text::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

}  // namespace

Result<vpnipc::AdminStatusResult> QueryAdminStatus(const std::string& socketPath) {
  auto conn = vpnipc::Dial(socketPath, std::chrono::seconds(2));
  if (!conn) return FailWrap("connect " + socketPath, conn.error());
  auto hello = Exchange(**conn, vpnipc::Request(0, vpnipc::op::kHello,
                                                vpnipc::ToJson(vpnipc::HelloParams{vpnipc::kProtocolVersion, ""})));
  if (!hello) return FailWrap("hello", hello.error());
  auto reply = Exchange(**conn, vpnipc::Request(1, vpnipc::op::kAgentStatus, ""));
  if (!reply) return FailWrap("agent_status", reply.error());
  vpnipc::AdminStatusResult out;
  if (auto st = vpnipc::FromJson(reply->result, out); !st) return FailWrap("agent_status", st.error());
  return out;
}

std::string FormatAdminTable(const vpnipc::AdminStatusResult& s, std::chrono::system_clock::time_point now) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "%-6s %-8s %-24s %-4s %-12s %-10s %-10s %12s %12s %-10s\n", "UID",
                "PID", "TUNNEL", "SLOT", "IFACE", "AGE", "EXPIRES", "RX", "TX", "HANDSHAKE");
  out += line;
  for (const auto& c : s.connections) {
    if (c.tunnels.empty()) {
      std::snprintf(line, sizeof line, "%-6lld %-8lld %-24s\n", static_cast<long long>(c.uid),
                    static_cast<long long>(c.pid), "-");
      out += line;
    }
    for (const auto& t : c.tunnels) {
      const std::string hs = t.handshakeAgeSec < 0 ? "never"
                                                   : text::FormatDuration(std::chrono::seconds(t.handshakeAgeSec)) + " ago";
      std::snprintf(line, sizeof line, "%-6lld %-8lld %-24s %-4lld %-12s %-10s %-10s %12lld %12lld %-10s\n",
                    static_cast<long long>(c.uid), static_cast<long long>(c.pid), t.tunnelId.c_str(),
                    static_cast<long long>(t.slot), t.interfaceName.c_str(), Age(now, t.startedAt, false).c_str(),
                    Age(now, t.expiresAt, true).c_str(), static_cast<long long>(t.rxBytes),
                    static_cast<long long>(t.txBytes), hs.c_str());
      out += line;
    }
  }
  return out;
}

}  // namespace caldrix::agent
