#include "records/records.hpp"

#include <limits>

#include "records/json_reader.hpp"

namespace caldrix::records {
namespace {

// The two body kinds share two runs of fields; each run is written and read
// by one template so both kinds stay in step.
template <typename Body>
void WriteDescriptive(OrderedJson& j, const Body& b) {
  j["mfaUser"] = b.MfaUser;
  j["originUrl"] = b.OriginUrl;
  j["groupName"] = b.GroupName;
  j["location"] = b.Location;
  j["protocol"] = b.Protocol;
  j["username"] = b.Username;
  j["description"] = b.Description;
  j["icon"] = b.Icon;
  j["name"] = b.Name;
  j["objId"] = b.ObjId;
  j["nodeId"] = b.NodeId;
  j["url"] = b.Url;
}

template <typename Body>
void WriteEndpoint(OrderedJson& j, const Body& b) {
  j["port"] = b.Port;
  j["connTimeout"] = b.ConnTimeout;
  j["upstreamPort"] = b.UpstreamPort;
  j["upstreamAddress"] = b.UpstreamAddress;
  j["listenerUrl"] = b.ListenerUrl;
  j["listenerPort"] = b.ListenerPort;
}

void WriteSchedule(OrderedJson& j, const std::vector<ScheduleEntry>& list) {
  if (list.empty()) return;
  OrderedJson arr = OrderedJson::array();
  for (const auto& e : list) arr.push_back(ToJson(e));
  j["scheduleList"] = std::move(arr);
}

template <typename Body>
void ReadDescriptive(JsonReader& r, Body& b) {
  r.String("mfaUser", b.MfaUser);
  r.String("originUrl", b.OriginUrl);
  r.String("groupName", b.GroupName);
  r.String("location", b.Location);
  r.String("protocol", b.Protocol);
  r.String("username", b.Username);
  r.String("description", b.Description);
  r.String("icon", b.Icon);
  r.String("name", b.Name);
  r.String("objId", b.ObjId);
  r.String("nodeId", b.NodeId);
  r.String("url", b.Url);
}

template <typename Body>
void ReadEndpoint(JsonReader& r, Body& b) {
  r.Int("port", b.Port);
  r.String("connTimeout", b.ConnTimeout);
  r.Int("upstreamPort", b.UpstreamPort);
  r.String("upstreamAddress", b.UpstreamAddress);
  r.String("listenerUrl", b.ListenerUrl);
  r.Int("listenerPort", b.ListenerPort);
}

void ReadSchedule(JsonReader& r, std::vector<ScheduleEntry>& list) {
  r.List<ScheduleEntry>("scheduleList", list, DecodeScheduleEntry);
}

void WriteWDCCredentialFields(OrderedJson& j, const WDCCredentialStructure& c) {
  j["fakeUsername"] = c.FakeUsername;
  j["fakePassword"] = c.FakePassword;
  j["logLevel"] = c.LogLevel;
  j["vfsCacheMode"] = c.VfsCacheMode;
  j["vfsWriteBack"] = c.VfsWriteBack;
  j["dirCacheTime"] = c.DirCacheTime;
  j["sfTimeOut"] = c.SfTimeOut;
  j["sharedFolderCustomParams"] = c.SharedFolderCustomParams;
}

void ReadWDCCredentialFields(JsonReader& r, WDCCredentialStructure& c) {
  r.String("fakeUsername", c.FakeUsername);
  r.String("fakePassword", c.FakePassword);
  r.String("logLevel", c.LogLevel);
  r.String("vfsCacheMode", c.VfsCacheMode);
  r.String("vfsWriteBack", c.VfsWriteBack);
  r.String("dirCacheTime", c.DirCacheTime);
  r.String("sfTimeOut", c.SfTimeOut);
  r.String("sharedFolderCustomParams", c.SharedFolderCustomParams);
}

// Finishes a decode: the record, or the reader's first error.
template <typename T>
Result<T> Finish(const JsonReader& r, T value) {
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return value;
}

}  // namespace

std::string GetType(const Browser2ClientBody& body) {
  if (std::holds_alternative<Browser2ClientWDCBody>(body)) return Browser2ClientWDCBody::kType;
  if (std::holds_alternative<Browser2ClientP2PBody>(body)) return Browser2ClientP2PBody::kType;
  return "";
}

std::pair<std::string, bool> Browser2ClientData::GetObjId() const {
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
  j["daily"] = v.Daily ? "true" : "false";
  j["enable"] = v.Enable;
  j["timeZone"] = v.TimeZone;
  return j;
}

OrderedJson ToJson(const Browser2ClientWDCBody& v) {
  OrderedJson j = OrderedJson::object();
  WriteDescriptive(j, v);
  j["sfType"] = v.SfType;
  WriteEndpoint(j, v);
  j["smbDomain"] = v.SmbDomain;
  j["smbSpn"] = v.SmbSpn;
  j["drivePath"] = v.DrivePath;
  j["socket"] = v.Socket;
  WriteSchedule(j, v.ScheduleList);
  return j;
}

OrderedJson ToJson(const Browser2ClientP2PBody& v) {
  OrderedJson j = OrderedJson::object();
  j["p2pMode"] = v.P2PMode;
  WriteDescriptive(j, v);
  WriteEndpoint(j, v);
  j["socket"] = v.Socket;
  j["allowedIps"] = v.AllowedIPs;
  if (!v.ExpiresAt.empty()) j["expiresAt"] = v.ExpiresAt;
  if (v.SessionTTLSec != 0) j["sessionTtlSec"] = v.SessionTTLSec;
  WriteSchedule(j, v.ScheduleList);
  return j;
}

OrderedJson ToJson(const Browser2ClientBody& v) {
  if (const auto* w = std::get_if<Browser2ClientWDCBody>(&v)) return ToJson(*w);
  if (const auto* p = std::get_if<Browser2ClientP2PBody>(&v)) return ToJson(*p);
  return nullptr;
}

OrderedJson ToJson(const Browser2ClientData& v) {
  OrderedJson j = OrderedJson::object();
  j["type"] = v.Type;
  j["uuid"] = v.UUID;
  j["origin"] = v.Origin;
  j["secret"] = v.Secret;
  j["bulkCode"] = v.BulkCode;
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
  OrderedJson j = OrderedJson::object();
  WriteWDCCredentialFields(j, v);
  return j;
}

OrderedJson ToJson(const P2PCredentialStructure& v) {
  OrderedJson j = OrderedJson::object();
  j["p2pKey"] = v.P2PKey;
  j["p2pMode"] = v.P2PMode;
  j["url"] = v.Url;
  j["port"] = v.Port;
  j["connTimeout"] = v.ConnTimeout;
  j["upstreamPort"] = v.UpstreamPort;
  j["upstreamAddress"] = v.UpstreamAddress;
  j["wgServerPublicKey"] = v.WgServerPublicKey;
  j["wgClientPrivateKey"] = v.WgClientPrivateKey;
  j["wgAllowedIPs"] = v.WgAllowedIPs;
  j["wgSessionTtlSec"] = v.WgSessionTTLSec;
  WriteWDCCredentialFields(j, v.WDC);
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
  Browser2ClientWDCBody b;
  JsonReader r(j, "Browser2ClientWDCBody");
  ReadDescriptive(r, b);
  r.String("sfType", b.SfType);
  ReadEndpoint(r, b);
  r.String("smbDomain", b.SmbDomain);
  r.String("smbSpn", b.SmbSpn);
  r.String("drivePath", b.DrivePath);
  r.String("socket", b.Socket);
  ReadSchedule(r, b.ScheduleList);
  return Finish(r, std::move(b));
}

Result<Browser2ClientP2PBody> DecodeP2PBody(const Json& j) {
  Browser2ClientP2PBody b;
  JsonReader r(j, "Browser2ClientP2PBody");
  r.String("p2pMode", b.P2PMode);
  ReadDescriptive(r, b);
  ReadEndpoint(r, b);
  r.String("socket", b.Socket);
  r.StringList("allowedIps", b.AllowedIPs);
  r.String("expiresAt", b.ExpiresAt);
  r.Int("sessionTtlSec", b.SessionTTLSec);
  ReadSchedule(r, b.ScheduleList);
  return Finish(r, std::move(b));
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
  if (auto st = r.Finish(); !st) return Fail(st.error());
  if (status < std::numeric_limits<int>::min() || status > std::numeric_limits<int>::max()) {
    return Fail("json: value " + std::to_string(status) +
                " out of range for field Browser2ClientData.status");
  }
  d.Status = static_cast<ItemStatus>(status);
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
  WDCCredentialStructure c;
  JsonReader r(j, "WDCCredentialStructure");
  ReadWDCCredentialFields(r, c);
  return Finish(r, std::move(c));
}

Result<P2PCredentialStructure> DecodeP2PCredential(const Json& j) {
  P2PCredentialStructure c;
  JsonReader r(j, "P2PCredentialStructure");
  r.String("p2pKey", c.P2PKey);
  r.String("p2pMode", c.P2PMode);
  r.String("url", c.Url);
  r.Int("port", c.Port);
  r.String("connTimeout", c.ConnTimeout);
  r.Int("upstreamPort", c.UpstreamPort);
  r.String("upstreamAddress", c.UpstreamAddress);
  r.String("wgServerPublicKey", c.WgServerPublicKey);
  r.String("wgClientPrivateKey", c.WgClientPrivateKey);
  r.StringList("wgAllowedIPs", c.WgAllowedIPs);
  r.Int("wgSessionTtlSec", c.WgSessionTTLSec);
  ReadWDCCredentialFields(r, c.WDC);
  return Finish(r, std::move(c));
}

}  // namespace caldrix::records
