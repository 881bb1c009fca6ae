/*
 * Converts the protocol records to and from JSON text. ToJson builds an nlohmann ordered_json, so
 * members come out in insertion order, and dumps it with invalid UTF-8 replaced; optional text
 * members are left out when empty. FromJson runs each record through Decode, which parses with the
 * bounded parser and hands a JsonFieldReader to a per-record lambda. The reads and ReadObjects
 * record failures on that reader, and Decode returns its Finish status.
 */
#include "agent_protocol/records.hpp"

#include "agent_protocol/record_json.hpp"

namespace caldrix::agent_protocol {
namespace {

using detail::Json;
using Ordered = nlohmann::ordered_json;

// Invalid UTF-8 is replaced rather than thrown on: a record is always sent.
std::string Dump(const Ordered& o) {
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PutIfSet(Ordered& o, const char* key, const std::string& v) {
  // Empty means unset here, so an empty value and an absent one encode the same way.
  if (!v.empty()) o[key] = v;
}

// Reads the text members of a record, in order.
template <typename T>
void ReadTexts(JsonFieldReader& r, T& rec,
               std::initializer_list<std::pair<const char*, std::string T::*>> fields) {
  // Each entry pairs a JSON name with a pointer to a string member of T, e.g. {"tunnelId",
  // &TunnelStatus::tunnelId}.
  for (const auto& [name, member] : fields) r.String(name, rec.*member);
}

// Shared by both status answers. All five figures are always written, including a handshakeAgeSec
// of -1.
void PutFigures(Ordered& o, const TunnelFigures& f) {
  o["rxBytes"] = f.rxBytes;
  o["txBytes"] = f.txBytes;
  o["handshakeAgeSec"] = f.handshakeAgeSec;
  o["reconnects"] = f.reconnects;
  o["reconnecting"] = f.reconnecting;
}

void ReadFigures(JsonFieldReader& r, TunnelFigures& f) {
  r.Int("rxBytes", f.rxBytes);
  r.Int("txBytes", f.txBytes);
  r.Int("handshakeAgeSec", f.handshakeAgeSec);
  r.Int("reconnects", f.reconnects);
  r.Bool("reconnecting", f.reconnecting);
}

Ordered StatusJson(const TunnelStatus& t) {
  Ordered o;
  o["tunnelId"] = t.tunnelId;
  o["interfaceName"] = t.interfaceName;
  o["serverAddr"] = t.serverAddr;
  o["assignedIp"] = t.assignedIp;
  o["startedAt"] = t.startedAt;
  o["expiresAt"] = t.expiresAt;
  PutFigures(o, t.figures);
  return o;
}

// Reads a list member of objects, each through `read`; a null element is an
// empty one.
template <typename T, typename F>
void ReadObjects(JsonFieldReader& r, std::string_view name, std::vector<T>& out, F read) {
  // An absent or null list leaves `out` as it was.
  const Json* m = r.Read(name);
  if (!m) return;
  const auto refuse = [&] {
    r.Fail(Error::New("cannot unmarshal into field \"" + std::string(name) + "\""));
  };
  // refuse records a failure on r and returns, so the rest of the list is skipped.
  if (!m->is_array()) return refuse();
  for (const auto& e : *m) {
    T item;
    // A null element still appends a default-constructed item.
    if (!e.is_null()) {
      if (!e.is_object()) return refuse();
      // Each element gets its own reader, named after the list. Its first failure is copied to r
      // and ends the loop.
      JsonFieldReader element = detail::Reader(e, name);
      read(element, item);
      if (auto st = element.Finish(); !st) return r.Fail(st.error());
    }
    out.push_back(std::move(item));
  }
}

void ReadStatus(JsonFieldReader& r, TunnelStatus& t) {
  ReadTexts(r, t,
            {{"tunnelId", &TunnelStatus::tunnelId},
             {"interfaceName", &TunnelStatus::interfaceName},
             {"serverAddr", &TunnelStatus::serverAddr},
             {"assignedIp", &TunnelStatus::assignedIp},
             {"startedAt", &TunnelStatus::startedAt},
             {"expiresAt", &TunnelStatus::expiresAt}});
  ReadFigures(r, t.figures);
}

void ReadAdminTunnel(JsonFieldReader& r, AdminTunnel& t) {
  ReadTexts(r, t,
            {{"tunnelId", &AdminTunnel::tunnelId},
             {"interfaceName", &AdminTunnel::interfaceName},
             {"serverAddr", &AdminTunnel::serverAddr},
             {"startedAt", &AdminTunnel::startedAt},
             {"expiresAt", &AdminTunnel::expiresAt}});
  r.Int("slot", t.slot);
  ReadFigures(r, t.figures);
}

void ReadAdminConn(JsonFieldReader& r, AdminConnection& c) {
  r.Int("uid", c.uid);
  r.Int("pid", c.pid);
  // Nested lists go through ReadObjects again: first the connections, then each connection's
  // tunnels.
  ReadObjects(r, "tunnels", c.tunnels, ReadAdminTunnel);
}

// Parses a record's raw text and reads it through `read`.
template <typename F>
Status Decode(std::string_view raw, std::string_view name, F read) {
  // Empty text fails before parsing.
  if (raw.empty()) return Fail("unexpected end of JSON input");
  auto j = detail::ParseBounded(raw);
  if (!j) return Fail(j.error());
  // The parsed value goes to the reader as it is. read records failures on r, and Finish returns
  // the outcome.
  JsonFieldReader r = detail::Reader(*j, name);
  read(r);
  return r.Finish();
}

}  // namespace

std::string ToJson(const HelloParams& r) {
  Ordered o;
  o["protocolVersion"] = r.protocolVersion;
  // protocolVersion is always written, even when 0; clientVersion is written only when set.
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
  // Only sessionKey is optional. The other members appear even when empty, and allowedIps appears
  // as [] when the list is empty.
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
  // Starts as an empty array, so no tunnels encodes as {"tunnels":[]}.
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

std::string ToJson(const TunnelLinkEvent& r) {
  Ordered o;
  o["tunnelId"] = r.tunnelId;
  PutIfSet(o, "reason", r.reason);
  o["reconnects"] = r.reconnects;
  return Dump(o);
}

std::string ToJson(const AdminStatusResult& r) {
  Ordered o;
  o["agentVersion"] = r.agentVersion;
  // connections, and each connection's tunnels, start as arrays so empty lists still appear as [].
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
      PutFigures(ot, t.figures);
      oc["tunnels"].push_back(std::move(ot));
    }
    o["connections"].push_back(std::move(oc));
  }
  return Dump(o);
}

Status FromJson(std::string_view raw, HelloParams& r) {
  return Decode(raw, "HelloParams", [&](JsonFieldReader& in) {
    in.Int("protocolVersion", r.protocolVersion);
    in.String("clientVersion", r.clientVersion);
  });
}

Status FromJson(std::string_view raw, HelloResult& r) {
  return Decode(raw, "HelloResult", [&](JsonFieldReader& in) {
    in.Int("protocolVersion", r.protocolVersion);
    in.String("agentVersion", r.agentVersion);
  });
}

Status FromJson(std::string_view raw, StartTunnelParams& r) {
  using P = StartTunnelParams;
  return Decode(raw, "StartTunnelParams", [&](JsonFieldReader& in) {
    ReadTexts(in, r,
              {{"tunnelId", &P::tunnelId},
               {"serverAddr", &P::serverAddr},
               {"sessionKey", &P::sessionKey},
               {"assignedIp", &P::assignedIp}});
    // allowedIps must be an array of strings. The text members around it are read through
    // ReadTexts.
    in.StringList("allowedIps", r.allowedIps);
    ReadTexts(in, r,
              {{"clientPrivateKey", &P::clientPrivateKey},
               {"serverPublicKey", &P::serverPublicKey},
               {"expiresAt", &P::expiresAt}});
  });
}

Status FromJson(std::string_view raw, StartTunnelResult& r) {
  using R = StartTunnelResult;
  return Decode(raw, "StartTunnelResult", [&](JsonFieldReader& in) {
    ReadTexts(in, r,
              {{"tunnelId", &R::tunnelId},
               {"interfaceName", &R::interfaceName},
               {"expiresAt", &R::expiresAt}});
  });
}

Status FromJson(std::string_view raw, StopTunnelParams& r) {
  return Decode(raw, "StopTunnelParams",
                [&](JsonFieldReader& in) { in.String("tunnelId", r.tunnelId); });
}

Status FromJson(std::string_view raw, StatusResult& r) {
  // Each tunnel object is read by ReadStatus; a null entry becomes a default TunnelStatus.
  return Decode(raw, "StatusResult",
                [&](JsonFieldReader& in) { ReadObjects(in, "tunnels", r.tunnels, ReadStatus); });
}

Status FromJson(std::string_view raw, TunnelClosedEvent& r) {
  using E = TunnelClosedEvent;
  return Decode(raw, "TunnelClosedEvent", [&](JsonFieldReader& in) {
    ReadTexts(in, r,
              {{"tunnelId", &E::tunnelId}, {"reason", &E::reason}, {"message", &E::message}});
  });
}

Status FromJson(std::string_view raw, TunnelLinkEvent& r) {
  return Decode(raw, "TunnelLinkEvent", [&](JsonFieldReader& in) {
    // reason is optional on encode, so it may be missing here.
    ReadTexts(in, r, {{"tunnelId", &TunnelLinkEvent::tunnelId}, {"reason", &TunnelLinkEvent::reason}});
    in.Int("reconnects", r.reconnects);
  });
}

Status FromJson(std::string_view raw, AdminStatusResult& r) {
  return Decode(raw, "AdminStatusResult", [&](JsonFieldReader& in) {
    in.String("agentVersion", r.agentVersion);
    // Two levels of lists are read: connections through ReadAdminConn, and each connection's
    // tunnels through ReadAdminTunnel.
    ReadObjects(in, "connections", r.connections, ReadAdminConn);
  });
}

}  // namespace caldrix::agent_protocol
