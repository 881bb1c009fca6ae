/*
 * Defines the wire tables of the browser bodies and credentials and implements the JSON writers
 * and readers declared in records.hpp. Both body kinds share two runs of fields, kDescriptive and
 * kEndpoint, and each kind's tuple of runs places them among its own fields. WriteRuns and
 * ReadRuns walk the same tuple, so key order and key names agree in both directions. Decoders
 * gather errors in a JsonReader and give them back only at Finish.
 */
#include "records/records.hpp"

#include <limits>
#include <tuple>

#include "records/field_table.hpp"
#include "records/json_reader.hpp"

namespace caldrix::records {
namespace {

using detail::Field;
using detail::kOmitWhenEmpty;
using WDCBody = Browser2ClientWDCBody;
using P2PBody = Browser2ClientP2PBody;

// The runs of fields both body kinds carry, each in wire order.
constexpr Field<BodyFields> kDescriptive[] = {
    {"mfaUser", &BodyFields::MfaUser},
    {"originUrl", &BodyFields::OriginUrl},
    {"groupName", &BodyFields::GroupName},
    {"location", &BodyFields::Location},
    {"protocol", &BodyFields::Protocol},
    {"username", &BodyFields::Username},
    {"description", &BodyFields::Description},
    {"icon", &BodyFields::Icon},
    {"name", &BodyFields::Name},
    {"objId", &BodyFields::ObjId},
    {"nodeId", &BodyFields::NodeId},
    {"url", &BodyFields::Url},
};
// Port, UpstreamPort and ListenerPort are integers on the wire; the other endpoint fields,
// ConnTimeout among them, are text.
constexpr Field<BodyFields> kEndpoint[] = {
    {"port", &BodyFields::Port},
    {"connTimeout", &BodyFields::ConnTimeout},
    {"upstreamPort", &BodyFields::UpstreamPort},
    {"upstreamAddress", &BodyFields::UpstreamAddress},
    {"listenerUrl", &BodyFields::ListenerUrl},
    {"listenerPort", &BodyFields::ListenerPort},
};

// Each kind's own fields, and where both runs sit among them.
constexpr Field<WDCBody> kWDCType[] = {{"sfType", &WDCBody::SfType}};
// Socket and ScheduleList belong to BodyFields but are listed in each kind's tail, which places
// them after the kind's own fields; an empty ScheduleList is left out of the JSON.
constexpr Field<WDCBody> kWDCTail[] = {
    {"smbDomain", &WDCBody::SmbDomain},
    {"smbSpn", &WDCBody::SmbSpn},
    {"drivePath", &WDCBody::DrivePath},
    {"socket", &WDCBody::Socket},
    {"scheduleList", &WDCBody::ScheduleList, kOmitWhenEmpty},
};
// WDC wire order: descriptive fields, sfType, endpoint fields, then the tail. std::tie holds
// references, so the tuple refers to these arrays rather than copying them.
constexpr auto kWDCBodyRuns = std::tie(kDescriptive, kWDCType, kEndpoint, kWDCTail);

constexpr Field<P2PBody> kP2PMode[] = {{"p2pMode", &P2PBody::P2PMode}};
// expiresAt and sessionTtlSec are dropped while empty or 0, so a TTL of 0 and an absent TTL
// produce the same JSON.
constexpr Field<P2PBody> kP2PTail[] = {
    {"socket", &P2PBody::Socket},
    {"allowedIps", &P2PBody::AllowedIPs},
    {"expiresAt", &P2PBody::ExpiresAt, kOmitWhenEmpty},
    {"sessionTtlSec", &P2PBody::SessionTTLSec, kOmitWhenEmpty},
    {"scheduleList", &P2PBody::ScheduleList, kOmitWhenEmpty},
};
// Unlike WDC, a P2P body begins with its own p2pMode, ahead of the descriptive run.
constexpr auto kP2PBodyRuns = std::tie(kP2PMode, kDescriptive, kEndpoint, kP2PTail);

// A P2P credential carries a WDC credential's fields after its own.
constexpr Field<WDCCredentialStructure> kWDCCredential[] = {
    {"fakeUsername", &WDCCredentialStructure::FakeUsername},
    {"fakePassword", &WDCCredentialStructure::FakePassword},
    {"logLevel", &WDCCredentialStructure::LogLevel},
    {"vfsCacheMode", &WDCCredentialStructure::VfsCacheMode},
    {"vfsWriteBack", &WDCCredentialStructure::VfsWriteBack},
    {"dirCacheTime", &WDCCredentialStructure::DirCacheTime},
    {"sfTimeOut", &WDCCredentialStructure::SfTimeOut},
    {"sharedFolderCustomParams", &WDCCredentialStructure::SharedFolderCustomParams},
};
// Keys such as url, port and connTimeout reuse body key names but bind to the credential's own
// members; body and credential tables are never mixed.
constexpr Field<P2PCredentialStructure> kP2PCredential[] = {
    {"p2pKey", &P2PCredentialStructure::P2PKey},
    {"p2pMode", &P2PCredentialStructure::P2PMode},
    {"url", &P2PCredentialStructure::Url},
    {"port", &P2PCredentialStructure::Port},
    {"connTimeout", &P2PCredentialStructure::ConnTimeout},
    {"upstreamPort", &P2PCredentialStructure::UpstreamPort},
    {"upstreamAddress", &P2PCredentialStructure::UpstreamAddress},
    {"wgServerPublicKey", &P2PCredentialStructure::WgServerPublicKey},
    {"wgClientPrivateKey", &P2PCredentialStructure::WgClientPrivateKey},
    {"wgAllowedIPs", &P2PCredentialStructure::WgAllowedIPs},
    {"wgSessionTtlSec", &P2PCredentialStructure::WgSessionTTLSec},
};

// Finishes a decode: the record, or the reader's first error.
template <typename T>
Result<T> Finish(const JsonReader& r, T value) {
  // The value is discarded whenever the reader reports an error, even when other fields were read
  // into it.
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return value;
}

// Decodes a record that is exactly its runs.
template <typename T, typename Runs>
Result<T> DecodeRuns(const Json& j, const char* what, const Runs& runs) {
  // Default-built, so keys absent from the JSON leave their fields empty or 0.
  T value;
  JsonReader r(j, what);
  detail::ReadRuns(r, runs, value);
  return Finish(r, std::move(value));
}

}  // namespace

std::string GetType(const Browser2ClientBody& body) {
  if (std::holds_alternative<Browser2ClientWDCBody>(body)) return Browser2ClientWDCBody::kType;
  if (std::holds_alternative<Browser2ClientP2PBody>(body)) return Browser2ClientP2PBody::kType;
  // Reached only for std::monostate, the body-less item.
  return "";
}

std::pair<std::string, bool> Browser2ClientData::GetObjId() const {
  // Type and body kind must agree: a "p2p" item holding a WDC body yields false, because
  // GetP2PBody returns null.
  if (Type == Browser2ClientP2PBody::kType) {
    if (const auto* b = GetP2PBody(); b != nullptr && !b->ObjId.empty()) return {b->ObjId, true};
  } else if (Type == Browser2ClientWDCBody::kType) {
    if (const auto* b = GetWDCBody(); b != nullptr && !b->ObjId.empty()) return {b->ObjId, true};
  }
  return {"", false};
}

Browser2ClientWDCBody* Browser2ClientData::GetWDCBody() {
  return std::get_if<Browser2ClientWDCBody>(&Body);
}
const Browser2ClientWDCBody* Browser2ClientData::GetWDCBody() const {
  return std::get_if<Browser2ClientWDCBody>(&Body);
}
Browser2ClientP2PBody* Browser2ClientData::GetP2PBody() {
  return std::get_if<Browser2ClientP2PBody>(&Body);
}
const Browser2ClientP2PBody* Browser2ClientData::GetP2PBody() const {
  return std::get_if<Browser2ClientP2PBody>(&Body);
}

Result<std::string> Browser2ClientRequest::GetOSecret() const {
  // Secret is guarded by the request's lock; the returned copy is made while the lock is held. An
  // empty secret counts as absent.
  std::lock_guard lock(mu);
  if (Secret.empty()) return Fail("no data in request");
  return Secret;
}

OrderedJson ToJson(const ScheduleEntry& v) {
  OrderedJson j = OrderedJson::object();
  j["fromDate"] = v.FromDate;
  j["toDate"] = v.ToDate;
  j["fromTime"] = v.FromTime;
  j["toTime"] = v.ToTime;
  // Daily travels as a quoted bool while Enable is a JSON bool; DecodeScheduleEntry reads them
  // back with QuotedBool and Bool to match.
  j["daily"] = v.Daily ? "true" : "false";
  j["enable"] = v.Enable;
  j["timeZone"] = v.TimeZone;
  return j;
}

OrderedJson ToJson(const Browser2ClientWDCBody& v) { return detail::WriteRuns(kWDCBodyRuns, v); }

OrderedJson ToJson(const Browser2ClientP2PBody& v) { return detail::WriteRuns(kP2PBodyRuns, v); }

OrderedJson ToJson(const Browser2ClientBody& v) {
  if (const auto* w = std::get_if<Browser2ClientWDCBody>(&v)) return ToJson(*w);
  if (const auto* p = std::get_if<Browser2ClientP2PBody>(&v)) return ToJson(*p);
  // A body-less item therefore writes "body": null.
  return nullptr;
}

OrderedJson ToJson(const Browser2ClientData& v) {
  OrderedJson j = OrderedJson::object();
  j["type"] = v.Type;
  j["uuid"] = v.UUID;
  j["origin"] = v.Origin;
  j["secret"] = v.Secret;
  j["bulkCode"] = v.BulkCode;
  // Written as its number, e.g. SUCCESS as 100.
  j["status"] = static_cast<int>(v.Status);
  j["isMaster"] = v.IsMaster;
  j["body"] = ToJson(v.Body);
  return j;
}

OrderedJson ToJson(const std::vector<Browser2ClientData>& v) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& d : v) arr.push_back(ToJson(d));
  return arr;
}

OrderedJson ToJson(const WDCCredentialStructure& v) {
  return detail::WriteRuns(std::tie(kWDCCredential), v);
}

OrderedJson ToJson(const P2PCredentialStructure& v) {
  OrderedJson j = detail::WriteRuns(std::tie(kP2PCredential), v);
  // The embedded WDC fields are written after the P2P ones at the same level, not as a nested
  // object, in the same order DecodeP2PCredential reads them.
  detail::WriteRun(j, kWDCCredential, v.WDC);
  return j;
}

Result<ScheduleEntry> DecodeScheduleEntry(const Json& j) {
  ScheduleEntry e;
  JsonReader r(j, "ScheduleEntry");
  r.String("fromDate", e.FromDate);
  r.String("toDate", e.ToDate);
  r.String("fromTime", e.FromTime);
  r.String("toTime", e.ToTime);
  r.QuotedBool("daily", e.Daily);
  r.Bool("enable", e.Enable);
  r.String("timeZone", e.TimeZone);
  return Finish(r, std::move(e));
}

Result<Browser2ClientWDCBody> DecodeWDCBody(const Json& j) {
  return DecodeRuns<Browser2ClientWDCBody>(j, "Browser2ClientWDCBody", kWDCBodyRuns);
}

Result<Browser2ClientP2PBody> DecodeP2PBody(const Json& j) {
  return DecodeRuns<Browser2ClientP2PBody>(j, "Browser2ClientP2PBody", kP2PBodyRuns);
}

Result<Browser2ClientData> DecodeData(const Json& j) {
  Browser2ClientData d;
  JsonReader r(j, "Browser2ClientData");
  r.String("type", d.Type);
  r.String("uuid", d.UUID);
  r.String("origin", d.Origin);
  r.String("secret", d.Secret);
  r.String("bulkCode", d.BulkCode);
  std::int64_t status = 0;
  r.Int("status", status);
  r.Bool("isMaster", d.IsMaster);
  // Errors in the plain fields stop decoding here, before status is range-checked or the body is
  // looked at.
  if (auto st = r.Finish(); !st) return Fail(st.error());
  // Int reads 64 bits while ItemStatus is int-sized, so a value such as 2147483648 is refused
  // rather than truncated. Any value in range is accepted, even one without a named enumerator.
  if (status < std::numeric_limits<int>::min() || status > std::numeric_limits<int>::max()) {
    return Fail("json: value " + std::to_string(status) +
                " out of range for field Browser2ClientData.status");
  }
  d.Status = static_cast<ItemStatus>(status);
  // The body is decoded only when "type" names one of the two kinds; with any other type, or no
  // "body" key, Body stays monostate. A body's own errors come back wrapped as "body".
  if (const Json* body = r.Find("body")) {
    if (d.Type == Browser2ClientWDCBody::kType) {
      auto b = DecodeWDCBody(*body);
      if (!b) return FailWrap("body", b.error());
      d.Body = std::move(*b);
    } else if (d.Type == Browser2ClientP2PBody::kType) {
      auto b = DecodeP2PBody(*body);
      if (!b) return FailWrap("body", b.error());
      d.Body = std::move(*b);
    }
  }
  return d;
}

Result<WDCCredentialStructure> DecodeWDCCredential(const Json& j) {
  return DecodeRuns<WDCCredentialStructure>(j, "WDCCredentialStructure", std::tie(kWDCCredential));
}

Result<P2PCredentialStructure> DecodeP2PCredential(const Json& j) {
  P2PCredentialStructure c;
  JsonReader r(j, "P2PCredentialStructure");
  // Both runs share one reader, so an error in a WDC key is reported under the
  // P2PCredentialStructure name.
  detail::ReadRun(r, kP2PCredential, c);
  detail::ReadRun(r, kWDCCredential, c.WDC);
  return Finish(r, std::move(c));
}

}  // namespace caldrix::records
