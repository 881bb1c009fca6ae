/*
 * Checks the records JSON layer. ToJson writes bodies, P2P credentials, schedule entries and
 * Browser2ClientData as OrderedJson with keys in a fixed wire order. The Decode functions read
 * them back and return an error with text when a member has the wrong type. Browser2ClientData's
 * accessors over its body variant and Browser2ClientRequest::GetOSecret are checked too.
 */
#include "records/records.hpp"

#include <gtest/gtest.h>

namespace caldrix::records {
namespace {

// Lists keys in stored order, which is the order they were written, since OrderedJson keeps
// insertion order.
std::vector<std::string> Keys(const OrderedJson& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

Browser2ClientWDCBody SampleWDC() {
  Browser2ClientWDCBody b;
  b.Name = "Team";
  b.ObjId = "obj-1";
  b.NodeId = "node-1";
  b.Url = "https://files.example/dav/team";
  b.SfType = "webdav";
  b.Port = 443;
  b.DrivePath = "X:";
  // The schedule fields run fromDate, toDate, fromTime, toTime, daily, enable and timeZone.
  b.ScheduleList = {{"2026-01-01", "2026-12-31", "22:00", "02:00", true, true, "Europe/Rome"}};
  return b;
}

Browser2ClientP2PBody SampleP2P() {
  Browser2ClientP2PBody b;
  b.P2PMode = "nat";
  b.ObjId = "obj-2";
  b.NodeId = "node-2";
  b.Url = "portal.example";
  b.AllowedIPs = {"10.1.0.0/16"};
  b.ExpiresAt = "2026-12-16T10:00:00Z";
  b.SessionTTLSec = 3600;
  return b;
}

TEST(RecordsJsonTest, WDCBodyKeysInFieldOrder) {
  // Empty string members such as mfaUser are still written; only the members checked in
  // OptionalKeysLeftOutWhenEmpty are dropped when empty.
  EXPECT_EQ(Keys(ToJson(SampleWDC())),
            (std::vector<std::string>{"mfaUser", "originUrl", "groupName", "location", "protocol",
                                      "username", "description", "icon", "name", "objId",
                                      "nodeId", "url", "sfType", "port", "connTimeout",
                                      "upstreamPort", "upstreamAddress", "listenerUrl",
                                      "listenerPort", "smbDomain", "smbSpn", "drivePath",
                                      "socket", "scheduleList"}));
}

// Every member set to a value of its own: a key written from (and read into)
// another member, or a key out of its place, shows in the text.
TEST(RecordsJsonTest, EveryKeyCarriesItsOwnMemberInWireOrder) {
  // Both body types bind to BodyFields&, so this one lambda fills their shared members.
  const auto fillShared = [](BodyFields& b) {
    b.MfaUser = "mu";
    b.OriginUrl = "ou";
    b.GroupName = "gn";
    b.Location = "lo";
    b.Protocol = "pr";
    b.Username = "un";
    b.Description = "de";
    b.Icon = "ic";
    b.Name = "na";
    b.ObjId = "oi";
    b.NodeId = "ni";
    b.Url = "ur";
    b.Port = 1;
    b.ConnTimeout = "ct";
    b.UpstreamPort = 2;
    b.UpstreamAddress = "ua";
    b.ListenerUrl = "lu";
    b.ListenerPort = 3;
    b.Socket = "so";
    b.ScheduleList = {{"fd", "td", "ft", "tt", false, true, "tz"}};
  };
  Browser2ClientWDCBody wdc;
  fillShared(wdc);
  wdc.SfType = "sf";
  wdc.SmbDomain = "sd";
  wdc.SmbSpn = "ss";
  wdc.DrivePath = "dp";
  Browser2ClientP2PBody p2p;
  fillShared(p2p);
  p2p.P2PMode = "pm";
  p2p.AllowedIPs = {"ai"};
  p2p.ExpiresAt = "ea";
  p2p.SessionTTLSec = 4;
  P2PCredentialStructure cred;
  cred.P2PKey = "pk";
  cred.P2PMode = "pm";
  cred.Url = "ur";
  cred.Port = 1;
  cred.ConnTimeout = "ct";
  cred.UpstreamPort = 2;
  cred.UpstreamAddress = "ua";
  cred.WgServerPublicKey = "sp";
  cred.WgClientPrivateKey = "cp";
  cred.WgAllowedIPs = {"ai"};
  cred.WgSessionTTLSec = 3;
  // The eight strings run in the same order as the keys from fakeUsername to
  // sharedFolderCustomParams below.
  cred.WDC = {"fu", "fp", "ll", "cm", "wb", "dc", "st", "cu"};

  const std::string shared =
      R"("mfaUser":"mu","originUrl":"ou","groupName":"gn","location":"lo","protocol":"pr",)"
      R"("username":"un","description":"de","icon":"ic","name":"na","objId":"oi","nodeId":"ni",)"
      R"("url":"ur",)";
  const std::string endpoint =
      R"("port":1,"connTimeout":"ct","upstreamPort":2,"upstreamAddress":"ua","listenerUrl":"lu",)"
      R"("listenerPort":3,)";
  const std::string schedule =
      R"("scheduleList":[{"fromDate":"fd","toDate":"td","fromTime":"ft","toTime":"tt",)"
      R"("daily":"false","enable":true,"timeZone":"tz"}])";
  const struct {
    const char* name;
    OrderedJson written;
    std::string want;
  } cases[] = {
      {"wdc", ToJson(wdc),
       "{" + shared + R"("sfType":"sf",)" + endpoint +
           R"("smbDomain":"sd","smbSpn":"ss","drivePath":"dp","socket":"so",)" + schedule + "}"},
      {"p2p", ToJson(p2p),
       R"({"p2pMode":"pm",)" + shared + endpoint +
           R"("socket":"so","allowedIps":["ai"],"expiresAt":"ea","sessionTtlSec":4,)" + schedule +
           "}"},
      {"p2p credential", ToJson(cred),
       R"({"p2pKey":"pk","p2pMode":"pm","url":"ur","port":1,"connTimeout":"ct","upstreamPort":2,)"
       R"("upstreamAddress":"ua","wgServerPublicKey":"sp","wgClientPrivateKey":"cp",)"
       R"("wgAllowedIPs":["ai"],"wgSessionTtlSec":3,"fakeUsername":"fu","fakePassword":"fp",)"
       R"("logLevel":"ll","vfsCacheMode":"cm","vfsWriteBack":"wb","dirCacheTime":"dc",)"
       R"("sfTimeOut":"st","sharedFolderCustomParams":"cu"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.want) << c.name;

  // Read back, each member is the one it was written from.
  auto wdcBack = DecodeWDCBody(Json::parse(cases[0].want));
  ASSERT_TRUE(wdcBack) << wdcBack.error().Text();
  EXPECT_EQ(*wdcBack, wdc);
  auto p2pBack = DecodeP2PBody(Json::parse(cases[1].want));
  ASSERT_TRUE(p2pBack) << p2pBack.error().Text();
  EXPECT_EQ(*p2pBack, p2p);
  auto credBack = DecodeP2PCredential(Json::parse(cases[2].want));
  ASSERT_TRUE(credBack) << credBack.error().Text();
  EXPECT_EQ(*credBack, cred);
}

// An empty expiresAt, a zero sessionTtlSec and an empty schedule list are left out. The non-empty
// allowedIps stays, and p2pMode still leads.
TEST(RecordsJsonTest, OptionalKeysLeftOutWhenEmpty) {
  Browser2ClientP2PBody p2p = SampleP2P();
  p2p.ExpiresAt.clear();
  p2p.SessionTTLSec = 0;
  const auto j = ToJson(p2p);
  EXPECT_FALSE(j.contains("expiresAt"));
  EXPECT_FALSE(j.contains("sessionTtlSec"));
  EXPECT_FALSE(j.contains("scheduleList"));
  EXPECT_TRUE(j.contains("allowedIps"));
  EXPECT_EQ(Keys(j).front(), "p2pMode");

  Browser2ClientWDCBody wdc = SampleWDC();
  wdc.ScheduleList.clear();
  EXPECT_FALSE(ToJson(wdc).contains("scheduleList"));
  // The untouched sample's 3600 is written.
  EXPECT_EQ(ToJson(SampleP2P())["sessionTtlSec"], 3600);
}

TEST(RecordsJsonTest, RoundTripKeepsEveryField) {
  const auto wdc = SampleWDC();
  auto back = DecodeWDCBody(Json::parse(ToJson(wdc).dump()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, wdc);

  const auto p2p = SampleP2P();
  auto backP2P = DecodeP2PBody(Json::parse(ToJson(p2p).dump()));
  ASSERT_TRUE(backP2P) << backP2P.error().Text();
  EXPECT_EQ(*backP2P, p2p);

  P2PCredentialStructure cred;
  cred.P2PKey = "k";
  cred.Port = 8443;
  cred.WgAllowedIPs = {"10.0.0.0/8"};
  cred.WDC.FakePassword = "pw";
  cred.WDC.VfsCacheMode = "full";
  const auto credJson = ToJson(cred);
  EXPECT_EQ(credJson["fakePassword"], "pw");  // embedded keys at the same level
  auto credBack = DecodeP2PCredential(Json::parse(credJson.dump()));
  ASSERT_TRUE(credBack);
  EXPECT_EQ(*credBack, cred);
}

TEST(RecordsJsonTest, DataWritesBodyOfItsKindAndReadsItBack) {
  Browser2ClientData d;
  d.Type = "wdc";
  // A 64-character uuid.
  d.UUID = std::string(64, 'a');
  d.Origin = "https://portal.example";
  d.Status = ItemStatus::WAITING_VALIDATION;
  d.IsMaster = true;
  d.Body = SampleWDC();
  const auto j = ToJson(d);
  // secret and bulkCode are written even though they were never set.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"type", "uuid", "origin", "secret", "bulkCode",
                                               "status", "isMaster", "body"}));
  // WAITING_VALIDATION is written as the number 2.
  EXPECT_EQ(j["status"], 2);
  EXPECT_EQ(j["body"]["objId"], "obj-1");
  auto back = DecodeData(Json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Status, ItemStatus::WAITING_VALIDATION);
  ASSERT_NE(back->GetWDCBody(), nullptr);
  EXPECT_EQ(*back->GetWDCBody(), SampleWDC());
}

// A status no int holds is refused, never wrapped onto another status
// (2^32 + 100 would otherwise read as SUCCESS).
TEST(RecordsJsonTest, DataStatusOutsideIntRefused) {
  const struct {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"type":"wdc","status":100})", true},
      {R"({"type":"wdc","status":-2147483648})", true},
      {R"({"type":"wdc","status":4294967396})", false},
      {R"({"type":"wdc","status":2147483648})", false},
      {R"({"type":"wdc","status":-2147483649})", false},
  };
  // Status must fit a 32-bit int, from -2147483648 to 2147483647; an accepted value comes back
  // unchanged.
  for (const auto& c : cases) {
    auto d = DecodeData(Json::parse(c.json));
    EXPECT_EQ(d.has_value(), c.ok) << c.json;
    if (d) {
      EXPECT_EQ(static_cast<std::int64_t>(d->Status), Json::parse(c.json)["status"].get<std::int64_t>());
    }
  }
}

struct DecodeCase {
  const char* name;
  const char* json;
  bool ok;
  std::function<void(const Browser2ClientWDCBody&)> check;
};

TEST(RecordsJsonTest, WDCBodyDecodingTable) {
  // Keys match without regard to case, but an exact match wins. Null and unknown keys are skipped.
  // daily must be the text "true" or "false", port a whole number, url a string, scheduleList an
  // array and the body an object.
  const DecodeCase cases[] = {
      {"keys without regard to case", R"({"OBJID":"o","NodeID":"n","Url":"u","PORT":5})", true,
       [](const auto& b) {
         EXPECT_EQ(b.ObjId, "o");
         EXPECT_EQ(b.NodeId, "n");
         EXPECT_EQ(b.Url, "u");
         EXPECT_EQ(b.Port, 5);
       }},
      {"exact key wins over folded one", R"({"ObjId":"folded","objId":"exact"})", true,
       [](const auto& b) { EXPECT_EQ(b.ObjId, "exact"); }},
      {"unknown keys and null ignored", R"({"objId":"o","extra":{"a":1},"name":null})", true,
       [](const auto& b) { EXPECT_EQ(b.Name, ""); }},
      {"daily as JSON string", R"({"scheduleList":[{"daily":"true","enable":true}]})", true,
       [](const auto& b) {
         ASSERT_EQ(b.ScheduleList.size(), 1u);
         EXPECT_TRUE(b.ScheduleList[0].Daily);
         EXPECT_TRUE(b.ScheduleList[0].Enable);
       }},
      {"daily as bare boolean", R"({"scheduleList":[{"daily":true}]})", false, nullptr},
      {"daily as other text", R"({"scheduleList":[{"daily":"yes"}]})", false, nullptr},
      {"port as string", R"({"port":"443"})", false, nullptr},
      {"port with fraction", R"({"port":44.5})", false, nullptr},
      {"url as number", R"({"url":7})", false, nullptr},
      {"schedule not a list", R"({"scheduleList":{}})", false, nullptr},
      {"body is an array", R"([1,2])", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeWDCBody(Json::parse(c.json));
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    if (c.ok && c.check) {
      c.check(*got);
    } else if (!c.ok) {
      // Every failure carries error text.
      EXPECT_FALSE(got.error().Text().empty());
    }
  }
}

TEST(RecordsJsonTest, ScheduleDailyWrittenAsString) {
  const auto j = ToJson(ScheduleEntry{"", "", "", "", false, true, "UTC"});
  EXPECT_EQ(j["daily"], "false");
  EXPECT_EQ(j["enable"], true);
}

TEST(RecordsTest, ObjIdNeedsMatchingTypeAndBody) {
  struct Case {
    const char* name;
    std::string type;
    Browser2ClientBody body;
    std::string want;
    bool ok;
  };
  Browser2ClientWDCBody emptyId;
  // GetObjId returns the id and true only when Type names the kind the body holds and the objId is
  // not empty; otherwise it returns an empty id and false.
  const Case cases[] = {
      {"wdc with wdc body", "wdc", SampleWDC(), "obj-1", true},
      {"p2p with p2p body", "p2p", SampleP2P(), "obj-2", true},
      {"wdc with p2p body", "wdc", SampleP2P(), "", false},
      {"p2p with wdc body", "p2p", SampleWDC(), "", false},
      {"no body", "wdc", std::monostate{}, "", false},
      {"empty objId", "wdc", emptyId, "", false},
  };
  for (const auto& c : cases) {
    Browser2ClientData d;
    d.Type = c.type;
    d.Body = c.body;
    EXPECT_EQ(d.GetObjId(), std::make_pair(c.want, c.ok)) << c.name;
  }
  Browser2ClientData d;
  d.Body = SampleP2P();
  EXPECT_EQ(d.GetWDCBody(), nullptr);
  EXPECT_NE(d.GetP2PBody(), nullptr);
  // GetType names the body's kind, and an empty variant gives "".
  EXPECT_EQ(GetType(d.Body), "p2p");
  EXPECT_EQ(GetType(Browser2ClientBody{}), "");
}

TEST(RecordsTest, MasterSecretRequiredByGetOSecret) {
  Browser2ClientRequest r;
  auto none = r.GetOSecret();
  // A request with no secret fails with this text.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no data in request");
  r.Secret = "s3cr3t";
  EXPECT_EQ(r.GetOSecret().value_or(""), "s3cr3t");
}

}  // namespace
}  // namespace caldrix::records
