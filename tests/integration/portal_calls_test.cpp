/*
 * Tests for the portal-call layer: building the payload text, routing an item to a header, URL and
 * secret, finding an item in a registry by objId, turning non-200 replies into error texts, and
 * sending calls and pings. MakeItem, Wdc and P2p build items with fixed secrets and names that the
 * expectations rely on. The unit tests call the pure functions directly. PortalCallsTest starts
 * the portal simulator and a portal::Client, runs each asynchronous send to completion through
 * RunSync, and then checks the simulator's record of the calls it received.
 */
#include "requests/portal_calls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/base64.hpp"
#include "portal/portal_client.hpp"
#include "requests/registry.hpp"
#include "support/portal_sim_fixture.hpp"
#include "support/process.hpp"
#include "support/run_sync.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using requests::PortalCall;
using records::Browser2ClientData;
using records::Browser2ClientP2PBody;
using records::Browser2ClientRequest;
using records::Browser2ClientWDCBody;

// One item of a request of `type`, as a portal call is handed it.
requests::PortalItem MakeItem(const std::string& type, records::Browser2ClientBody body,
                              const std::string& masterSecret = "") {
  // Every item carries the fixed secret "item-secret", separate from masterSecret, so the routing
  // cases can tell which of the two ends up in the payload. The default empty masterSecret stands
  // for a request that has no master secret yet.
  records::Browser2ClientData d;
  d.Type = type;
  d.Secret = "item-secret";
  d.Body = std::move(body);
  return {type, std::move(d), masterSecret};
}

// SfType is what routing branches on; Name is fixed because no test checks it.
records::Browser2ClientWDCBody Wdc(const std::string& origin, const std::string& url, const std::string& sfType,
                          const std::string& objId = "w1") {
  records::Browser2ClientWDCBody b;
  b.OriginUrl = origin;
  b.Url = url;
  b.SfType = sfType;
  b.ObjId = objId;
  b.Name = "share";
  return b;
}

// The mode is fixed at "localproxy"; only OriginUrl and ObjId vary between tests.
records::Browser2ClientP2PBody P2p(const std::string& origin, const std::string& objId = "p1") {
  records::Browser2ClientP2PBody b;
  b.OriginUrl = origin;
  b.ObjId = objId;
  b.P2PMode = "localproxy";
  return b;
}

// If the base64 decode fails, the EXPECT records a failure and "null" is parsed instead. The
// caller's at() on that null then throws, rather than the code dereferencing an empty result.
records::Json DecodedPayload(const requests::PortalCall& call) {
  auto raw = base64::Decode(call.payload);
  EXPECT_TRUE(raw);
  return records::Json::parse(raw ? *raw : std::string("null"));
}

TEST(PayloadTest, KeysAreSortedAndTypeAndSecretReplaced) {
  records::OrderedJson value = {{"zeta", 1}, {"type", "old"}, {"alpha", "a"}, {"secret", "old"}};
  // The input keys arrive as zeta, type, alpha, secret. The output must list them in alphabetical
  // order, with the old type and secret values overwritten.
  auto payload = requests::addReqTypeAndSecretToPayload(value, "createSession", "s3cr3t");
  ASSERT_TRUE(payload) << payload.error().Text();
  EXPECT_EQ(*payload, R"({"alpha":"a","secret":"s3cr3t","type":"createSession","zeta":1})");

  // Only an object can take the two keys, so an array input must come back as an error.
  auto notObject = requests::addReqTypeAndSecretToPayload(records::OrderedJson::array(), "ping", "");
  EXPECT_FALSE(notObject);
}

// p2p items and SMB shares go to origin + "/api/p2p" under X-P2P with the request's master secret.
// WebDAV shares go to the share's own Url under X-WebDAV with the item's secret. " SMB " still
// counts as SMB, so the kind is matched after trimming and ignoring case. An origin ending in "/"
// is joined as-is, which gives "//api/p2p".
TEST(RoutingTest, TypeAndShareKindChooseHeaderUrlAndSecret) {
  struct Case {
    std::string name;
    requests::PortalItem item;
    std::string wantHeader;
    std::string wantUrl;
    std::string wantSecret;
  };
  const std::vector<Case> cases = {
      {"p2p", MakeItem("p2p", P2p("https://portal"), "master"), "X-P2P",
       "https://portal/api/p2p", "master"},
      {"p2p first call has no master yet", MakeItem("p2p", P2p("https://portal")), "X-P2P",
       "https://portal/api/p2p", ""},
      {"smb share", MakeItem("wdc", Wdc("https://portal", "smb://f/s", " SMB "), "master"),
       "X-P2P", "https://portal/api/p2p", "master"},
      {"webdav share", MakeItem("wdc", Wdc("https://portal", "https://dav/share", "webdav"), "master"),
       "X-WebDAV", "https://dav/share", "item-secret"},
      {"origin with slash", MakeItem("p2p", P2p("https://portal/")), "X-P2P",
       "https://portal//api/p2p", ""},
  };
  for (const auto& c : cases) {
    auto call = requests::routePortalCall(c.item, "createSession");
    ASSERT_TRUE(call) << c.name << ": " << call.error().Text();
    EXPECT_EQ(call->payloadHeader, c.wantHeader) << c.name;
    EXPECT_EQ(call->url, c.wantUrl) << c.name;
    const auto payload = DecodedPayload(*call);
    EXPECT_EQ(payload.at("secret"), c.wantSecret) << c.name;
    EXPECT_EQ(payload.at("type"), "createSession") << c.name;
  }
}

// Each refusal comes from a body that doesn't fit its type: p2p with a WDC body, wdc with a P2P
// body, or a type routing doesn't know.
TEST(RoutingTest, RefusalsCarryTheirTexts) {
  struct Case {
    requests::PortalItem item;
    std::string want;
  };
  const std::vector<Case> cases = {
      {MakeItem("p2p", Wdc("o", "u", "webdav")), "invalid osecret"},
      {MakeItem("wdc", P2p("o")), "invalid osecret or body"},
      {MakeItem("other", Wdc("o", "u", "webdav")), "request type not supported"},
  };
  for (const auto& c : cases) {
    auto call = requests::routePortalCall(c.item, "createSession");
    ASSERT_FALSE(call) << c.want;
    EXPECT_EQ(call.error().Text(), c.want);
  }
  // A body that cannot be written as JSON fails the serialization.
  auto bad = MakeItem("wdc", Wdc("o", "u", "webdav", "\xff"));
  // ObjId "\xff" is not valid UTF-8, so serializing the body fails. The error keeps that failure
  // as its Cause.
  auto call = requests::routePortalCall(bad, "createSession");
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().Text().starts_with("Error during serialization of: ")) << call.error().Text();
  ASSERT_NE(call.error().Cause(), nullptr);
}

// Items are named by objId: a call is made for the item it names, and for
// none once that item has gone.
TEST(RoutingTest, TheItemForACallIsFoundByItsObjId) {
  // Two items, w1 and w2, are registered under one UUID with the master secret, so a lookup can be
  // checked for both the right sibling and the request-level fields.
  std::vector<records::Browser2ClientData> items;
  for (const char* objId : {"w1", "w2"}) items.push_back(MakeItem("wdc", Wdc("o", "u", "webdav", objId)).item);
  auto request = std::make_shared<records::Browser2ClientRequest>(std::move(items));
  request->Type = "wdc";
  request->UUID = "u-1";
  request->Secret = "master";
  requests::Registry registry;
  ASSERT_TRUE(registry.Register(request).accepted);

  // The lookup returns more than the item: it also returns the request's type and secret, which
  // routing needs to pick the master secret.
  const auto second = requests::portalItemOf(registry, "u-1", "w2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, "wdc");
  EXPECT_EQ(second->requestSecret, "master");
  ASSERT_NE(second->item.GetWDCBody(), nullptr);
  EXPECT_EQ(second->item.GetWDCBody()->ObjId, "w2");

  // An objId not in the request and a UUID never registered both give an empty result.
  EXPECT_FALSE(requests::portalItemOf(registry, "u-1", "w3"));
  EXPECT_FALSE(requests::portalItemOf(registry, "u-2", "w1"));
  (void)registry.Remove("u-1", "w2");
  EXPECT_FALSE(requests::portalItemOf(registry, "u-1", "w2"));
  EXPECT_TRUE(requests::portalItemOf(registry, "u-1", "w1"));
}

// ", message: …" is added only when the body parses as a JSON object. A missing message key still
// adds the label with nothing after it. A non-string message, an HTML body and an empty body all
// drop the whole part.
TEST(NonOkStatusTest, MessageOnlyFromAJsonObject) {
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {403, R"({"message":"denied"})", "Received non-200 status code: 403, message: denied"},
      {403, R"({"other":1})", "Received non-200 status code: 403, message: "},
      {403, "<html><body>Forbidden</body></html>", "Received non-200 status code: 403"},
      {500, R"({"message":5})", "Received non-200 status code: 500"},
      {404, "", "Received non-200 status code: 404"},
  };
  for (const auto& [status, body, want] : cases) {
    EXPECT_EQ(requests::nonOkStatusError(status, body).Text(), want) << body;
  }
}

TEST(NonOkStatusTest, LongMessageIsCutAtAWholeCharacter) {
  // A portal's multi-megabyte message once went whole into the window and
  // the log. "é" is two bytes; 1023 "x" put its second byte past the cut.
  const std::string prefix = "Received non-200 status code: 500, message: ";
  // Exactly 1024 bytes stay whole. Anything longer is cut to 1024 bytes and followed by "…". If
  // byte 1024 falls inside a character, the cut moves back to before that character: 1023 "x" plus
  // "é" ends the first 1024 bytes mid-"é", so only the 1023 "x" are shown.
  const struct {
    std::string message;
    std::string shown;
  } cases[] = {
      {std::string(1024, 'x'), std::string(1024, 'x')},
      {std::string(4 << 20, 'x'), std::string(1024, 'x') + "…"},
      {std::string(1023, 'x') + "é" + "tail", std::string(1023, 'x') + "…"},
  };
  for (const auto& c : cases) {
    const std::string body = nlohmann::json{{"message", c.message}}.dump();
    EXPECT_EQ(requests::nonOkStatusError(500, body).Text(), prefix + c.shown) << c.message.size();
  }
}

class PortalCallsTest : public PortalSimTest {
 protected:
  // Must run first in each test: the config goes to the simulator (for example a "failures" list),
  // and client_ stays null until this has run.
  void StartWithClient(nlohmann::json config = nlohmann::json::object()) {
    StartSim(std::move(config));
    client_ = NewPortalClient();
    ASSERT_TRUE(client_);
  }
  std::shared_ptr<portal::Client> client_;
};

TEST_F(PortalCallsTest, CreateSessionCarriesThePayloadAndExtraHeaders) {
  StartWithClient();
  auto request = MakeItem("wdc", Wdc(sim_->url, sim_->url + "/dav/share", "webdav", "obj-9"));
  // Clearing the item secret shows that a webdav call sends an empty "secret" in the payload,
  // while the simulator's reply still carries its own non-empty secret.
  request.item.Secret.clear();
  auto body = RunSync(requests::sendPortalCall(client_, "createSession", {{"X-BULK-FIRST-TIME", "true"}, {"x-os-name", "Debian"}}, request));
  ASSERT_TRUE(body) << body.error().Text();
  const auto reply = records::Json::parse(*body);
  EXPECT_FALSE(reply.at("secret").get<std::string>().empty());

  const auto calls = sim_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // A webdav item's call goes as a GET to the share path itself, not to /api/p2p. The caller's
  // extra headers are sent along with a client-version header, and no content-type is set.
  EXPECT_EQ(calls[0].at("target"), "/dav/share");
  EXPECT_EQ(calls[0].at("method"), "GET");
  EXPECT_EQ(RecordedHeader(calls[0], "x-os-name"), "Debian");
  EXPECT_EQ(RecordedHeader(calls[0], "x-client-version"), "3.0.2");
  EXPECT_FALSE(HasRecordedHeader(calls[0], "content-type"));
  const auto& payload = calls[0].at("payload");
  EXPECT_EQ(payload.at("objId"), "obj-9");
  EXPECT_EQ(payload.at("secret"), "");
  EXPECT_EQ(payload.at("type"), "createSession");
  // Sorted compact text, exactly as a generic object writes it.
  EXPECT_EQ(calls[0].at("payloadText"), payload.dump());
}

TEST_F(PortalCallsTest, RefusalsAndTransportFailuresBecomeErrorTexts) {
  StartWithClient({{"failures",
             {{{"call", "createSession"}, {"status", 403}, {"body", R"({"message":"denied"})"}}}}});
  auto request = MakeItem("p2p", P2p(sim_->url));
  auto refused = RunSync(requests::sendPortalCall(client_, "createSession", {{"X-BULK-FIRST-TIME", "true"}}, request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Received non-200 status code: 403, message: denied");

  // Port 1 on loopback is expected to refuse the connection. The error text names the routed URL,
  // origin + "/api/p2p".
  auto unreachable = MakeItem("p2p", P2p("https://127.0.0.1:1"));
  auto failed = RunSync(requests::sendPortalCall(client_, "askCredential", {}, unreachable));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with(
      "Error sending request to https://127.0.0.1:1/api/p2p: error during HTTP request: "))
      << failed.error().Text();

  // A null client fails with its own text, before any routing or request.
  auto noClient = RunSync(requests::sendPortalCall(nullptr, "createSession", {}, request));
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().Text(), "HTTP client not initialized");
}

TEST_F(PortalCallsTest, PingSendsOnlyThePayloadAndSkipsWhatNeedsNone) {
  StartWithClient();
  auto webdav = MakeItem("wdc", Wdc(sim_->url, sim_->url + "/dav/a", "webdav"));
  // A ping sends only the payload with the item secret: neither the OS name nor the
  // bulk-first-time header that createSession calls carry.
  auto st = RunSync(requests::sendPing(client_, log::Logger(), webdav));
  ASSERT_TRUE(st) << st.error().Text();
  auto calls = sim_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("call"), "ping");
  EXPECT_EQ(calls[0].at("payload").at("secret"), "item-secret");
  EXPECT_FALSE(HasRecordedHeader(calls[0], "x-os-name"));
  EXPECT_FALSE(HasRecordedHeader(calls[0], "x-bulk-first-time"));

  // SMB shares and p2p requests are not pinged at all.
  auto smb = MakeItem("wdc", Wdc(sim_->url, sim_->url + "/dav/b", "smb"));
  auto p2p = MakeItem("p2p", P2p(sim_->url));
  // These report success without sending anything, so the simulator's count stays at the single
  // webdav ping.
  EXPECT_TRUE(RunSync(requests::sendPing(client_, log::Logger(), smb)));
  EXPECT_TRUE(RunSync(requests::sendPing(client_, log::Logger(), p2p)));
  EXPECT_EQ(sim_->Calls().size(), 1u);

  auto noWdcBody = MakeItem("wdc", P2p(sim_->url));
  // A wdc item with a P2P body fails with the same text routing gives for a mismatched body.
  auto invalid = RunSync(requests::sendPing(client_, log::Logger(), noWdcBody));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "invalid osecret");

  auto down = MakeItem("wdc", Wdc("https://origin.example", "https://127.0.0.1:1/dav", "webdav"));
  // Here the share URL is unreachable, yet the error names the item's OriginUrl, not the URL that
  // was actually called.
  auto failed = RunSync(requests::sendPing(client_, log::Logger(), down));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("Error sending ping to https://origin.example: "))
      << failed.error().Text();
}

}  // namespace
}  // namespace caldrix::testing
