#include "agent_protocol/records.hpp"

#include "agent_protocol/json_fields.hpp"

namespace caldrix::agent_protocol {
namespace {

using detail::Json;
using Ordered = nlohmann::ordered_json;

// Invalid UTF-8 is replaced rather than thrown on: a record is always sent.
std::string Dump(const Ordered& o) {
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PutIfSet(Ordered& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// Reads the text members of a record, in order; the first failure wins.
template <typename T>
Status ReadTexts(const Json& j, T& r, std::initializer_list<std::pair<const char*, std::string T::*>> fields) {
  for (const auto& [name, member] : fields) {
    if (auto st = detail::ReadString(j, name, r.*member); !st) return st;
  }
  return Ok();
}

Ordered StatusJson(const TunnelStatus& t) {
  Ordered o;
  o["tunnelId"] = t.tunnelId;
  o["interfaceName"] = t.interfaceName;
  o["serverAddr"] = t.serverAddr;
  o["assignedIp"] = t.assignedIp;
  o["startedAt"] = t.startedAt;
  o["expiresAt"] = t.expiresAt;
  return o;
}

// Reads a list member of objects, each through `read`.
template <typename T, typename F>
Status ReadObjects(const Json& obj, std::string_view name, std::vector<T>& out, F read) {
  const Json* m = detail::Member(obj, name);
  if (!m) return Ok();
  if (!m->is_array()) return Fail("cannot unmarshal into field \"" + std::string(name) + "\"");
  for (const auto& e : *m) {
    T item;
    if (!e.is_null()) {
      if (!e.is_object()) return Fail("cannot unmarshal into field \"" + std::string(name) + "\"");
      if (auto st = read(e, item); !st) return st;
    }
    out.push_back(std::move(item));
  }
  return Ok();
}

Status ReadStatus(const Json& j, TunnelStatus& t) {
  return ReadTexts(j, t, {{"tunnelId", &TunnelStatus::tunnelId}, {"interfaceName", &TunnelStatus::interfaceName},
                          {"serverAddr", &TunnelStatus::serverAddr}, {"assignedIp", &TunnelStatus::assignedIp},
                          {"startedAt", &TunnelStatus::startedAt}, {"expiresAt", &TunnelStatus::expiresAt}});
}

Status ReadAdminTunnel(const Json& j, AdminTunnel& t) {
  Status st = ReadTexts(j, t, {{"tunnelId", &AdminTunnel::tunnelId}, {"interfaceName", &AdminTunnel::interfaceName},
                               {"serverAddr", &AdminTunnel::serverAddr}, {"startedAt", &AdminTunnel::startedAt},
                               {"expiresAt", &AdminTunnel::expiresAt}});
  if (st) st = detail::ReadInt(j, "slot", t.slot);
  if (st) st = detail::ReadInt(j, "rxBytes", t.rxBytes);
  if (st) st = detail::ReadInt(j, "txBytes", t.txBytes);
  if (st) st = detail::ReadInt(j, "handshakeAgeSec", t.handshakeAgeSec);
  return st;
}

Status ReadAdminConn(const Json& j, AdminConnection& c) {
  Status st = detail::ReadInt(j, "uid", c.uid);
  if (st) st = detail::ReadInt(j, "pid", c.pid);
  if (st) st = ReadObjects(j, "tunnels", c.tunnels, ReadAdminTunnel);
  return st;
}

template <typename F>
Status Decode(std::string_view raw, std::string_view name, F read) {
  auto j = detail::ParseRecord(raw, name);
  if (!j) return Fail(j.error());
  return read(*j);
}

}  // namespace

std::string ToJson(const HelloParams& r) {
  Ordered o;
  o["protocolVersion"] = r.protocolVersion;
  PutIfSet(o, "clientVersion", r.clientVersion);
  return Dump(o);
}

std::string ToJson(const HelloResult& r) {
  Ordered o;
  o["protocolVersion"] = r.protocolVersion;
  PutIfSet(o, "agentVersion", r.agentVersion);
  return Dump(o);
}

std::string ToJson(const StartTunnelParams& r) {
  Ordered o;
  o["tunnelId"] = r.tunnelId;
  o["serverAddr"] = r.serverAddr;
  PutIfSet(o, "sessionKey", r.sessionKey);
  o["assignedIp"] = r.assignedIp;
  o["allowedIps"] = r.allowedIps;
  o["clientPrivateKey"] = r.clientPrivateKey;
  o["serverPublicKey"] = r.serverPublicKey;
  o["expiresAt"] = r.expiresAt;
  return Dump(o);
}

std::string ToJson(const StartTunnelResult& r) {
  Ordered o;
  o["tunnelId"] = r.tunnelId;
  o["interfaceName"] = r.interfaceName;
  o["expiresAt"] = r.expiresAt;
  return Dump(o);
}

std::string ToJson(const StopTunnelParams& r) {
  Ordered o;
  o["tunnelId"] = r.tunnelId;
  return Dump(o);
}

std::string ToJson(const StatusResult& r) {
  Ordered o;
  o["tunnels"] = Ordered::array();
  for (const auto& t : r.tunnels) o["tunnels"].push_back(StatusJson(t));
  return Dump(o);
}

std::string ToJson(const TunnelClosedEvent& r) {
  Ordered o;
  o["tunnelId"] = r.tunnelId;
  o["reason"] = r.reason;
  PutIfSet(o, "message", r.message);
  return Dump(o);
}

std::string ToJson(const AdminStatusResult& r) {
  Ordered o;
  o["agentVersion"] = r.agentVersion;
  o["connections"] = Ordered::array();
  for (const auto& c : r.connections) {
    Ordered oc;
    oc["uid"] = c.uid;
    oc["pid"] = c.pid;
    oc["tunnels"] = Ordered::array();
    for (const auto& t : c.tunnels) {
      Ordered ot;
      ot["tunnelId"] = t.tunnelId;
      ot["slot"] = t.slot;
      ot["interfaceName"] = t.interfaceName;
      ot["serverAddr"] = t.serverAddr;
      ot["startedAt"] = t.startedAt;
      ot["expiresAt"] = t.expiresAt;
      ot["rxBytes"] = t.rxBytes;
      ot["txBytes"] = t.txBytes;
      ot["handshakeAgeSec"] = t.handshakeAgeSec;
      oc["tunnels"].push_back(std::move(ot));
    }
    o["connections"].push_back(std::move(oc));
  }
  return Dump(o);
}

Status FromJson(std::string_view raw, HelloParams& r) {
  return Decode(raw, "HelloParams", [&](const Json& j) {
    Status st = detail::ReadInt(j, "protocolVersion", r.protocolVersion);
    if (st) st = detail::ReadString(j, "clientVersion", r.clientVersion);
    return st;
  });
}

Status FromJson(std::string_view raw, HelloResult& r) {
  return Decode(raw, "HelloResult", [&](const Json& j) {
    Status st = detail::ReadInt(j, "protocolVersion", r.protocolVersion);
    if (st) st = detail::ReadString(j, "agentVersion", r.agentVersion);
    return st;
  });
}

Status FromJson(std::string_view raw, StartTunnelParams& r) {
  using P = StartTunnelParams;
  return Decode(raw, "StartTunnelParams", [&](const Json& j) {
    Status st = ReadTexts(j, r, {{"tunnelId", &P::tunnelId}, {"serverAddr", &P::serverAddr},
                                 {"sessionKey", &P::sessionKey}, {"assignedIp", &P::assignedIp}});
    if (st) st = detail::ReadStrings(j, "allowedIps", r.allowedIps);
    if (st) st = ReadTexts(j, r, {{"clientPrivateKey", &P::clientPrivateKey},
                                  {"serverPublicKey", &P::serverPublicKey}, {"expiresAt", &P::expiresAt}});
    return st;
  });
}

Status FromJson(std::string_view raw, StartTunnelResult& r) {
  using R = StartTunnelResult;
  return Decode(raw, "StartTunnelResult", [&](const Json& j) {
    return ReadTexts(j, r, {{"tunnelId", &R::tunnelId}, {"interfaceName", &R::interfaceName},
                            {"expiresAt", &R::expiresAt}});
  });
}

Status FromJson(std::string_view raw, StopTunnelParams& r) {
  return Decode(raw, "StopTunnelParams",
                [&](const Json& j) { return detail::ReadString(j, "tunnelId", r.tunnelId); });
}

Status FromJson(std::string_view raw, StatusResult& r) {
  return Decode(raw, "StatusResult",
                [&](const Json& j) { return ReadObjects(j, "tunnels", r.tunnels, ReadStatus); });
}

Status FromJson(std::string_view raw, TunnelClosedEvent& r) {
  using E = TunnelClosedEvent;
  return Decode(raw, "TunnelClosedEvent", [&](const Json& j) {
    return ReadTexts(j, r, {{"tunnelId", &E::tunnelId}, {"reason", &E::reason}, {"message", &E::message}});
  });
}

Status FromJson(std::string_view raw, AdminStatusResult& r) {
  return Decode(raw, "AdminStatusResult", [&](const Json& j) {
    Status st = detail::ReadString(j, "agentVersion", r.agentVersion);
    if (st) st = ReadObjects(j, "connections", r.connections, ReadAdminConn);
    return st;
  });
}

}  // namespace caldrix::agent_protocol
