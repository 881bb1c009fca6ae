#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "core/done.hpp"
#include "core/error.hpp"

namespace caldrix::requests {
class Registry;  // the one owner of requests and their items
}

// The records that carry one browser request through the client, and their
// JSON forms. Field order is wire order (writers emit keys in this order),
// except in the bodies, whose wire order the tables in records.cpp give.
namespace caldrix::records {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Item status values; the numbers are what the page and the portal see.
enum class ItemStatus : int {
  NEW_REQUEST = 0,
  WAITING_SECRET = 1,
  WAITING_VALIDATION = 2,
  CONNECTING = 3,
  WARNING = 98,
  ERROR = 99,
  SUCCESS = 100,
};

struct ScheduleEntry {
  std::string FromDate;
  std::string ToDate;
  std::string FromTime;
  std::string ToTime;
  bool Daily = false;  // travels as the JSON string "true" / "false"
  bool Enable = false;
  std::string TimeZone;

  bool operator==(const ScheduleEntry&) const = default;
};

// The fields both body kinds carry. The tables in records.cpp give each
// kind's wire order, which places its own fields among these.
struct BodyFields {
  std::string MfaUser;
  std::string OriginUrl;
  std::string GroupName;
  std::string Location;
  std::string Protocol;
  std::string Username;
  std::string Description;
  std::string Icon;
  std::string Name;
  std::string ObjId;
  std::string NodeId;
  std::string Url;
  std::int64_t Port = 0;
  std::string ConnTimeout;
  std::int64_t UpstreamPort = 0;
  std::string UpstreamAddress;
  std::string ListenerUrl;
  std::int64_t ListenerPort = 0;
  std::string Socket;
  std::vector<ScheduleEntry> ScheduleList;

  bool operator==(const BodyFields&) const = default;
};

struct Browser2ClientWDCBody : BodyFields {
  std::string SfType;
  std::string SmbDomain;
  std::string SmbSpn;
  std::string DrivePath;

  static constexpr const char* kType = "wdc";
  std::string GetType() const { return kType; }
  bool operator==(const Browser2ClientWDCBody&) const = default;
};

struct Browser2ClientP2PBody : BodyFields {
  std::string P2PMode;
  std::vector<std::string> AllowedIPs;
  std::string ExpiresAt;
  std::int64_t SessionTTLSec = 0;

  static constexpr const char* kType = "p2p";
  std::string GetType() const { return kType; }
  bool operator==(const Browser2ClientP2PBody&) const = default;
};

// The typed body of an item: exactly one of the two kinds, or none yet.
using Browser2ClientBody =
    std::variant<std::monostate, Browser2ClientWDCBody, Browser2ClientP2PBody>;

// "wdc", "p2p", or empty for an item without a body.
std::string GetType(const Browser2ClientBody& body);

struct Browser2ClientData {
  std::string Type;
  std::string UUID;
  std::string Origin;
  std::string Secret;
  std::string BulkCode;
  ItemStatus Status = ItemStatus::NEW_REQUEST;
  bool IsMaster = false;
  Browser2ClientBody Body;

  // The body's objId when the item's type and body kind agree and it is set.
  std::pair<std::string, bool> GetObjId() const;
  Browser2ClientWDCBody* GetWDCBody();
  const Browser2ClientWDCBody* GetWDCBody() const;
  Browser2ClientP2PBody* GetP2PBody();
  const Browser2ClientP2PBody* GetP2PBody() const;
};

// One message of the browser to a running request.
struct BrowserCommunicationMessage {
  std::string Operation;
  Json Data;
};

// The request's message hand-over; defined with the request task, which
// owns its receiving side.
class BrowserMessageChannel;

// One queued browser request, shared by the request task, the API handlers
// and removal. Its items are reached only through the registry, under the
// request's lock, which also guards Secret (written through the registry).
struct Browser2ClientRequest {
  Browser2ClientRequest() = default;
  // The items the request starts with, given before anyone else sees it.
  explicit Browser2ClientRequest(std::vector<Browser2ClientData> items) : Data(std::move(items)) {}

  Done StopChan;
  std::shared_ptr<BrowserMessageChannel> BrowserCommunicationChan;
  std::string Type;
  std::string UUID;
  std::string Secret;
  // The Origin header of the bulk call that created the request (empty when
  // it had none); set once at intake. Only calls from that origin may look
  // at it, message it or remove it.
  std::string CallerOrigin;

  Result<std::string> GetOSecret() const;

 private:
  friend class requests::Registry;
  std::vector<Browser2ClientData> Data;
  mutable std::mutex mu;
};

// A request as every layer holds it.
using RequestPtr = std::shared_ptr<Browser2ClientRequest>;

struct WDCCredentialStructure {
  std::string FakeUsername;
  std::string FakePassword;
  std::string LogLevel;
  std::string VfsCacheMode;
  std::string VfsWriteBack;
  std::string DirCacheTime;
  std::string SfTimeOut;
  std::string SharedFolderCustomParams;

  bool operator==(const WDCCredentialStructure&) const = default;
};

struct P2PCredentialStructure {
  std::string P2PKey;
  std::string P2PMode;
  std::string Url;
  std::int64_t Port = 0;
  std::string ConnTimeout;
  std::int64_t UpstreamPort = 0;
  std::string UpstreamAddress;
  std::string WgServerPublicKey;
  std::string WgClientPrivateKey;
  std::vector<std::string> WgAllowedIPs;
  std::int64_t WgSessionTTLSec = 0;
  WDCCredentialStructure WDC;  // embedded: its keys sit at the same level

  bool operator==(const P2PCredentialStructure&) const = default;
};

// JSON writers: keys in field order, empty optional keys left out.
OrderedJson ToJson(const ScheduleEntry& v);
OrderedJson ToJson(const Browser2ClientWDCBody& v);
OrderedJson ToJson(const Browser2ClientP2PBody& v);
OrderedJson ToJson(const Browser2ClientBody& v);
OrderedJson ToJson(const Browser2ClientData& v);
OrderedJson ToJson(const std::vector<Browser2ClientData>& v);
OrderedJson ToJson(const WDCCredentialStructure& v);
OrderedJson ToJson(const P2PCredentialStructure& v);

// JSON readers: keys matched without regard to case, unknown keys ignored,
// a value of the wrong JSON type refused with a decoding error.
Result<ScheduleEntry> DecodeScheduleEntry(const Json& j);
Result<Browser2ClientWDCBody> DecodeWDCBody(const Json& j);
Result<Browser2ClientP2PBody> DecodeP2PBody(const Json& j);
// The item's body is decoded as the kind its "type" names.
Result<Browser2ClientData> DecodeData(const Json& j);
Result<WDCCredentialStructure> DecodeWDCCredential(const Json& j);
Result<P2PCredentialStructure> DecodeP2PCredential(const Json& j);

}  // namespace caldrix::records
