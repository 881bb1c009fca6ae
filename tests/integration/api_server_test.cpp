/*
 * Integration tests that start the API server through the ApiServerTest fixture, send it real HTTP
 * calls, and check each reply's status, body and headers together with the fixture's state. That
 * state covers the fake compatibility service's hits and paths, the gate records of refusals and
 * fallbacks, the request queue, the active-request and objId registries, and recorded removals.
 * The tests cover routing and CORS, the version gate and its per-version cache, bulk intake of
 * /wdc and /p2p items, status and session-control calls, handing a message to a waiting task, and
 * shutdown. Start must run before any call, and tests that loop over cases run TearDown then SetUp
 * to get fresh fixture state for each case.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "records/browser_message_channel.hpp"
#include <thread>

#include "support/api_server_fixture.hpp"
#include "support/capture_sink.hpp"

namespace caldrix::api {
namespace {

namespace asio = boost::asio;

// Checks the three CORS headers that routed replies carry, refusals included; allowed headers must
// name x-csa-version so the browser may send the version header.
void ExpectCors(const HttpReply& r) {
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.Header("access-control-allow-methods"), "POST, GET, OPTIONS");
  EXPECT_EQ(r.Header("access-control-allow-headers"), "Content-Type, x-csa-version");
}

// An OPTIONS call to every route answers 204 with an empty body, with or without the version
// header; zero compatibility hits and an empty gate show that preflight skips the version lookup
// and records nothing.
TEST_F(ApiServerTest, PreflightOnEveryRouteIs204WithCorsAndNoLookup) {
  Start(Config());
  for (const char* path : kRoutes) {
    for (bool withHeader : {false, true}) {
      std::vector<std::string> headers;
      if (withHeader) headers.push_back(kVersionHeader);
      const auto r = HttpCall("OPTIONS", Url(path), headers);
      EXPECT_EQ(r.status, 204) << path;
      EXPECT_EQ(r.body, "") << path;
      ExpectCors(r);
    }
  }
  EXPECT_EQ(compat_->Hits(), 0);
  EXPECT_TRUE(Gate().empty());
}

// The paths probe a trailing slash, a case change, an extra segment, the root and an unrelated
// prefix; each method gets the plain 404 text with no CORS header and no version lookup.
TEST_F(ApiServerTest, UnknownPathsAre404WithoutCors) {
  Start(Config());
  for (const char* path : {"/", "/p2p/other", "/wdc/", "/WDC", "/wdc/status/x", "/api"}) {
    for (const char* method : {"GET", "POST", "OPTIONS"}) {
      const auto r = HttpCall(method, Url(path), {kVersionHeader});
      EXPECT_EQ(r.status, 404) << method << " " << path;
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_FALSE(r.Has("access-control-allow-origin")) << path;
    }
  }
  EXPECT_EQ(compat_->Hits(), 0);
}

// The query string is ignored when routing, so this still reaches the status handler, and an empty
// id list answers an empty object.
TEST_F(ApiServerTest, QueryStringDoesNotChangeTheRoute) {
  Start(Config());
  const auto r = HttpCall("POST", Url("/wdc/status?x=1"), {kVersionHeader}, "[]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}\n");
}

// The first set sends no version header and the second sends it with no value; both count as
// missing.
TEST_F(ApiServerTest, MissingOrEmptyVersionHeaderIs400AndRaisesTheDialog) {
  Start(Config());
  const std::vector<std::vector<std::string>> headerSets = {{}, {"x-csa-version;"}};
  for (const auto& headers : headerSets) {
    const auto r = HttpCall("POST", Url("/wdc"), headers, Bulk({WdcItem("a")}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Missing x-csa-version header\n");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    ExpectCors(r);
  }
  // Each of the two refusals records its own gate entry.
  const auto gate = Gate();
  ASSERT_EQ(gate.size(), 2u);
  for (const auto& g : gate) {
    EXPECT_EQ(g.kind, "refused");
    // Concatenating version, min and max checks all three are empty in one comparison.
    EXPECT_EQ(g.version + g.min + g.max, "");
    EXPECT_EQ(g.error, "missing x-csa-version header");
  }
  // The refused bulk call reached no handler: nothing was queued and no request became active.
  EXPECT_EQ(queue_->ready(), false);
  EXPECT_EQ(active_.Size(), 0u);
}

// The header name is sent in upper case and still counts; the single hit shows the lookup ran with
// its value.
TEST_F(ApiServerTest, HeaderNameIsCaseInsensitive) {
  Start(Config());
  const auto r = HttpCall("POST", Url("/wdc/status"), {"X-CSA-Version: 5.1.0"}, "[]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(compat_->Hits(), 1);
}

// Three calls with the fixture's default version make only one lookup; a different version makes a
// second, and the recorded paths show the version appended to the compatibility path.
TEST_F(ApiServerTest, CompatibleAnswerIsCachedPerVersion) {
  Start(Config());
  for (int i = 0; i < 3; ++i) {
    const auto r = Post("/wdc/status", R"(["x"])");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(compat_->Hits(), 1);
  HttpCall("POST", Url("/wdc/status"), {"x-csa-version: 5.2"}, "[]");
  EXPECT_EQ(compat_->Hits(), 2);
  EXPECT_EQ(compat_->Paths(), (std::vector<std::string>{"/api/compatibility/caldrix-adc/5.1.0",
                                                        "/api/compatibility/caldrix-adc/5.2"}));
  EXPECT_TRUE(Gate().empty());
}

// The capture sink at Debug level lets the test count how many calls logged that they joined a
// lookup already in progress.
TEST_F(ApiServerTest, ConcurrentCallsWithOneNewVersionShareOneLookup) {
  auto sink = std::make_shared<caldrix::testing::CaptureSink>();
  ServerConfig config = Config();
  config.logger = log::Logger({sink}, log::Level::Debug);
  Start(std::move(config));
  // The service holds its answer until every call has either joined the
  // lookup in progress or, wrongly, started one of its own.
  compat_->HoldReplies();
  // Six calls are started at once on separate threads, all with the same version not yet in the
  // cache.
  constexpr int kCalls = 6;
  std::vector<std::future<HttpReply>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return Post("/wdc/status", "[]"); }));
  }
  const auto joined = [&] { return sink->Count("Waiting for the version lookup in progress"); };
  // Polls every 10 ms for at most 1000 rounds (10 s), stopping early once five calls have joined
  // or the service has accepted a second connection, which would mean a duplicate lookup.
  for (int i = 0; i < 1000 && joined() < kCalls - 1 && compat_->Accepted() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Once released, every call must succeed, with exactly five joiners and a single connection and
  // hit at the service.
  compat_->ReleaseReplies();
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
  EXPECT_EQ(joined(), kCalls - 1);
  EXPECT_EQ(compat_->Accepted(), 1) << "each call made its own lookup";
  EXPECT_EQ(compat_->Hits(), 1);
}

// A space and a slash in the version are percent-encoded as %20 and %2F, so the version stays one
// path segment of the lookup.
TEST_F(ApiServerTest, VersionIsEscapedAsOnePathSegment) {
  Start(Config());
  HttpCall("POST", Url("/wdc/status"), {"x-csa-version: 5.1 beta/2"}, "[]");
  EXPECT_EQ(compat_->Paths(),
            std::vector<std::string>{"/api/compatibility/caldrix-adc/5.1%20beta%2F2"});
}

TEST_F(ApiServerTest, IncompatibleClientGets426AndTheHandlerDoesNotRun) {
  // With this configuration the lookup refuses version 5.1.0 and names 3.0.0 to 3.0.9 as the
  // compatible range.
  Start(Config("3.1"));
  for (int i = 0; i < 2; ++i) {
    const auto r = Post("/wdc", Bulk({WdcItem("a")}));
    EXPECT_EQ(r.status, 426);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    // The refusal body is JSON with keys in sorted order, ending in a newline.
    EXPECT_EQ(r.body,
              R"({"error":"Version not compatible","maxCompatibleVersion":"3.0.9",)"
              R"("message":"Please download version 3.0.9 for compatibility",)"
              R"("minCompatibleVersion":"3.0.0"})"
              "\n");
    ExpectCors(r);
  }
  // Both calls are refused yet the service is asked once, and each refusal still adds a gate
  // entry.
  EXPECT_EQ(compat_->Hits(), 1);  // the refusal is cached too
  EXPECT_EQ(active_.Size(), 0u);
  EXPECT_FALSE(queue_->ready());
  const auto gate = Gate();
  ASSERT_EQ(gate.size(), 2u);
  EXPECT_EQ(gate[0].kind, "refused");
  EXPECT_EQ(gate[0].version, "5.1.0");
  EXPECT_EQ(gate[0].min, "3.0.0");
  EXPECT_EQ(gate[0].max, "3.0.9");
  EXPECT_EQ(gate[0].error, "version not compatible");
}

// A reply giving only a minimum is treated as a refusal whose maximum is empty, which leaves a
// double space in the message where the version would go.
TEST_F(ApiServerTest, ReplyWithoutMaxRefusesWithAnEmptyBound) {
  compat_->Reply(200, R"({"min":"3.0.0"})");
  Start(Config());
  const auto r = Post("/wdc/status", "[]");
  EXPECT_EQ(r.status, 426);
  EXPECT_EQ(json::parse(r.body)["message"], "Please download version  for compatibility");
  const auto gate = Gate();
  ASSERT_EQ(gate.size(), 1u);
  EXPECT_EQ(gate[0].min, "3.0.0");
  EXPECT_EQ(gate[0].max, "");
}

// Every failed lookup lets the call through, raises the fallback dialog and
// is asked again next time.
TEST_F(ApiServerTest, FailedLookupFallsBackEveryTime) {
  // hitsPerCall is how often the service is reached per call: 0 where the connection or
  // certificate check fails before a request is made, and -1 where the count is not checked.
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> arrange;
    const char* errorPrefix;
    int hitsPerCall;
  };
  const Case cases[] = {
      {"status 500", [&](ServerConfig&) { compat_->Reply(500, "{}"); },
       "compatibility API returned status 500", 1},
      {"not JSON", [&](ServerConfig&) { compat_->Reply(200, "<html>"); },
       "failed to parse compatibility response: ", 1},
      {"wrong shape", [&](ServerConfig&) { compat_->Reply(200, R"({"max":9})"); },
       "failed to parse compatibility response: ", 1},
      {"untrusted certificate", [&](ServerConfig& c) { c.compat.caFile.clear(); },
       "failed to call compatibility API: ", 0},
      {"nothing listening",
       [&](ServerConfig& c) { c.compat.baseUrl = "https://127.0.0.1:1"; },
       "failed to call compatibility API: ", 0},
      {"no answer within the bound",
       [&](ServerConfig& c) {
         // The service never answers, and the 300 ms timeout makes the lookup fail quickly.
         compat_->Hang();
         c.compat.timeout = 300ms;
       },
       "failed to call compatibility API: ", -1},
  };
  // TearDown then SetUp gives each case a fresh fixture, so each arrange acts on a new service and
  // config.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ServerConfig config = Config();
    c.arrange(config);
    Start(config);
    for (int i = 0; i < 2; ++i) {
      const auto r = Post("/wdc/status", R"(["x"])");
      EXPECT_EQ(r.status, 200) << r.body;
      // A failed lookup lets the call through: the unknown id x is answered with status -1.
      EXPECT_EQ(json::parse(r.body)["x"]["status"], -1);
    }
    if (c.hitsPerCall >= 0) {
      // Two calls make two lookups, for example 2 hits when the service answers 500, so a failure
      // is never cached.
      EXPECT_EQ(compat_->Hits(), 2 * c.hitsPerCall);
    }
    const auto gate = Gate();
    ASSERT_EQ(gate.size(), 2u);
    for (const auto& g : gate) {
      EXPECT_EQ(g.kind, "fallback");
      EXPECT_EQ(g.version, "5.1.0");
      // rfind with position 0 returns 0 only when the error starts with the expected prefix.
      EXPECT_EQ(g.error.rfind(c.errorPrefix, 0), 0u) << g.error;
    }
    gate_.clear();
  }
}

// ---- bulk intake ----

TEST_F(ApiServerTest, BulkIntakeRefusals) {
  Start(Config());
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string reply;  // exact body
  };
  // A valid originUrl fragment, so the later cases reach the checks that follow it.
  const std::string origin = R"("originUrl":"https://portal.test")";
  const Case cases[] = {
      {"/wdc", R"({"resources":[]})", 200, "{}\n"},
      {"/wdc", "null", 200, "{}\n"},
      {"/wdc", "{}", 200, "{}\n"},
      {"/wdc", R"({"other":1})", 200, "{}\n"},
      {"/wdc", "", 400, "Failed to parse JSON\n"},
      {"/wdc", "[1]", 400, "Failed to parse JSON\n"},
      {"/wdc", R"({"resources":{}})", 400, "Failed to parse JSON\n"},
      {"/wdc", "{broken", 400, "Failed to parse JSON\n"},
      {"/wdc", R"({"resources":[[1],"s",3]})", 200,
       R"({"item_0":{"error":"invalid resource JSON","success":false},)"
       R"("item_1":{"error":"invalid resource JSON","success":false},)"
       R"("item_2":{"error":"invalid resource JSON","success":false}})" "\n"},
      {"/wdc", R"({"resources":[{"objId":"a"},{"originUrl":5},null,{"objId":7,"originUrl":""}]})", 200,
       R"({"a":{"error":"missing originUrl","success":false},)"
       R"("item_1":{"error":"missing originUrl","success":false},)"
       R"("item_2":{"error":"missing originUrl","success":false},)"
       R"("item_3":{"error":"missing originUrl","success":false}})" "\n"},
      {"/p2p", R"({"resources":[{)" + origin + R"(,"objId":"p","url":"u","nodeId":"n","p2pMode":"localproxy"}]})",
       200, R"({"p":{"error":"missing 'port' field","success":false}})" "\n"},
      // Without a mode an item is a port forward and needs a port.
      {"/p2p", R"({"resources":[{)" + origin + R"(,"objId":"p","url":"u","nodeId":"n"}]})",
       200, R"({"p":{"error":"missing 'port' field","success":false}})" "\n"},
      {"/p2p", R"({"resources":[{)" + origin + R"(,"objId":"p","url":"u","nodeId":"n","port":0,"p2pMode":""}]})",
       200, R"({"p":{"error":"missing 'port' field","success":false}})" "\n"},
      {"/p2p", R"({"resources":[{)" + origin + R"(,"objId":"p","p2pMode":"nat"}]})", 200,
       R"({"p":{"error":"missing 'nodeId' field","success":false}})" "\n"},
      {"/p2p", R"({"resources":[{)" + origin + R"(,"nodeId":"n","url":"u","port":1}]})", 200,
       R"({"item_0":{"error":"missing 'objId' field","success":false}})" "\n"},
      {"/wdc", R"({"resources":[{)" + origin + R"(,"objId":"w","nodeId":"n"}]})", 200,
       R"({"w":{"error":"missing 'url' field","success":false}})" "\n"},
      {"/wdc", R"({"resources":[{)" + origin + R"(,"objId":"<&>","nodeId":"n"}]})", 200,
       R"({"\u003c\u0026\u003e":{"error":"missing 'url' field","success":false}})" "\n"},
  };
  // Each case is sent on its own call; every 200 reply must be labelled application/json.
  for (const auto& c : cases) {
    const auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(r.Header("content-type"), "application/json");
    }
  }
  // None of the refused items registered an objId, became active or was queued.
  EXPECT_EQ(active_.Size(), 0u);
  EXPECT_EQ(objIds_.Size(), 0u);
  EXPECT_FALSE(queue_->ready());
}

// A port given as the string "80" fails the typed decoding, which refuses only this item with an
// error naming the field while the call stays 200.
TEST_F(ApiServerTest, TypedDecodingErrorRefusesTheItem) {
  Start(Config());
  const auto r = Post("/wdc", Bulk({R"({"originUrl":"o","objId":"w","nodeId":"n","url":"u","port":"80"})"}));
  ASSERT_EQ(r.status, 200);
  const auto reply = json::parse(r.body);
  EXPECT_EQ(reply["w"]["success"], false);
  EXPECT_NE(reply["w"]["error"].get<std::string>().find("port"), std::string::npos) << r.body;
}

// The nat item and the port forward are valid, and the third lacks nodeId, so it is refused while
// the other two are accepted together.
TEST_F(ApiServerTest, AcceptedItemsShareOneQueuedAndRegisteredRequest) {
  Start(Config());
  const std::string nat = R"({"originUrl":"https://o","objId":"n1","nodeId":"x","url":"u","p2pMode":"nat"})";
  const std::string fwd = R"({"originUrl":"https://o","objId":"n2","nodeId":"x","url":"u","port":22})";
  const std::string bad = R"({"originUrl":"https://o","objId":"n3"})";
  const auto r = Post("/p2p", Bulk({nat, bad, fwd}));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto reply = json::parse(r.body);
  // Both accepted items answer the same uuid, 64 characters long.
  const std::string uuid = reply["n1"]["uuid"];
  EXPECT_EQ(uuid.size(), 64u);
  EXPECT_EQ(reply["n1"], (json{{"success", true}, {"uuid", uuid}}));
  EXPECT_EQ(reply["n2"], (json{{"success", true}, {"uuid", uuid}}));
  EXPECT_EQ(reply["n3"]["error"], "missing 'nodeId' field");

  requests::RequestPtr queued;
  // try_receive takes the one queued request without waiting; it must be the same pointer the
  // active registry holds for that uuid.
  ASSERT_TRUE(queue_->try_receive([&](boost::system::error_code, requests::RequestPtr p) { queued = p; }));
  ASSERT_TRUE(queued);
  EXPECT_EQ(active_.Load(uuid).value_or(nullptr), queued);  // the same record
  EXPECT_EQ(queued->Type, "p2p");
  EXPECT_EQ(queued->UUID, uuid);
  EXPECT_TRUE(queued->BrowserCommunicationChan);
  // Only the two accepted items are recorded under the uuid, in the order sent, each starting as a
  // new request with the call's origin.
  const auto items = active_.Items(uuid);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& d : items) {
    EXPECT_EQ(d.Type, "p2p");
    EXPECT_EQ(d.UUID, uuid);
    EXPECT_EQ(d.Origin, "https://o");
    EXPECT_EQ(d.Status, records::ItemStatus::NEW_REQUEST);
  }
  EXPECT_EQ(items[0].GetP2PBody()->ObjId, "n1");
  EXPECT_EQ(objIds_.Load("n1"), uuid);
  EXPECT_EQ(objIds_.Load("n2"), uuid);
  EXPECT_FALSE(objIds_.Contains("n3"));
}

// Accept registers A first; a later call with A and B refuses only A, gives B a new uuid, and
// leaves A mapped to its first owner.
TEST_F(ApiServerTest, ActiveObjIdIsRefusedAndKeepsItsOwner) {
  Start(Config());
  const std::string first = Accept({"A"});
  const auto r = Post("/wdc", Bulk({WdcItem("A"), WdcItem("B")}));
  ASSERT_EQ(r.status, 200);
  const auto reply = json::parse(r.body);
  EXPECT_EQ(reply["A"], (json{{"success", false}, {"error", "request already active for objId: A"}}));
  const std::string second = reply["B"]["uuid"];
  EXPECT_NE(second, first);
  EXPECT_EQ(objIds_.Load("A"), first);
  ASSERT_TRUE(active_.Load(second).has_value());
  const auto data = active_.Items(second);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].GetWDCBody()->ObjId, "B");
}

// Each of three rounds uses its own objId and sends 24 bulk calls from separate threads at once;
// exactly one call per round may win, and every other call gets the already-active error.
TEST_F(ApiServerTest, OfManySimultaneousBulksForOneObjIdExactlyOneWins) {
  Start(Config());
  constexpr int kCalls = 24;
  for (int round = 0; round < 3; ++round) {
    const std::string objId = "same-" + std::to_string(round);
    std::vector<HttpReply> replies(kCalls);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&, i] { replies[i] = Post("/wdc", Bulk({WdcItem(objId)})); });
    }
    for (auto& t : callers) t.join();
    int won = 0;
    std::string winner;
    for (const auto& r : replies) {
      ASSERT_EQ(r.status, 200) << r.body;
      const auto item = json::parse(r.body).at(objId);
      if (item.at("success") == true) {
        ++won;
        winner = item.at("uuid");
      } else {
        EXPECT_EQ(item.at("error"), "request already active for objId: " + objId);
      }
    }
    EXPECT_EQ(won, 1) << "round " << round;
    EXPECT_EQ(objIds_.Load(objId), winner);
  }
  // One winner per round leaves exactly three active requests.
  EXPECT_EQ(active_.Size(), 3u);
}

// An objId repeated within one call is not refused: both items are accepted under one uuid.
TEST_F(ApiServerTest, TwoItemsWithOneObjIdInOneCallAreBothAccepted) {
  Start(Config());
  const auto r = Post("/wdc", Bulk({WdcItem("D"), WdcItem("D")}));
  ASSERT_EQ(r.status, 200);
  const std::string uuid = json::parse(r.body)["D"]["uuid"];
  EXPECT_EQ(active_.Items(uuid).size(), 2u);
}

// Nothing takes from the queue here, so 100 accepted calls fill it.
TEST_F(ApiServerTest, FullQueueRefusesWith503AndRegistersNothing) {
  Start(Config());
  for (int i = 0; i < 100; ++i) {
    const auto r = Post("/wdc", Bulk({WdcItem("q" + std::to_string(i))}));
    ASSERT_EQ(r.status, 200) << i << " " << r.body;
  }
  // The 101st call answers 503; the item without originUrl still gets its own error, the valid
  // ones get "request queue full", and neither is registered.
  const auto r = Post("/wdc", Bulk({WdcItem("late1"), WdcItem("late2"), R"({"objId":"bad"})"}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"bad":{"error":"missing originUrl","success":false},)"
                    R"("late1":{"error":"request queue full","success":false},)"
                    R"("late2":{"error":"request queue full","success":false}})" "\n");
  EXPECT_EQ(active_.Size(), 100u);
  EXPECT_FALSE(objIds_.Contains("late1"));
  // Room again after one is taken.
  ASSERT_TRUE(queue_->try_receive([](boost::system::error_code, requests::RequestPtr) {}));
  EXPECT_EQ(Post("/wdc", Bulk({WdcItem("late1")})).status, 200);
}

// A GET carrying a bulk body is accepted and registers its objId just as a POST does.
TEST_F(ApiServerTest, GetWithABodyIsHandledLikePost) {
  Start(Config());
  const auto r = Post("/wdc", Bulk({WdcItem("g")}), "GET");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json::parse(r.body)["g"]["success"].get<bool>());
  EXPECT_TRUE(objIds_.Contains("g"));
}

// With a 64 KiB limit, a 200 KiB body is refused with 413, and the next normal call still
// succeeds.
TEST_F(ApiServerTest, OversizedBodyIs413AndTheServerGoesOn) {
  ServerConfig config = Config();
  config.bodyLimit = 64 * 1024;
  Start(config);
  const auto r = Post("/wdc", std::string(200 * 1024, ' '));
  EXPECT_EQ(r.status, 413) << r.error;
  EXPECT_EQ(r.body, "Request body too large\n");
  EXPECT_EQ(Post("/wdc", Bulk({WdcItem("after")})).status, 200);
}

// The limits the client runs with, not ones a test chose: the body limit is
// exact at 1 MiB and a message waits a minute for its task.
TEST_F(ApiServerTest, DefaultLimitsAreTheClientsOwn) {
  ::setenv("CALDRIX_API_ADDR", "127.0.0.1:0", 1);
  // FromEnv reads the listen address from CALDRIX_API_ADDR, set here to an ephemeral loopback
  // port; its limits must equal both the expected values and those of a default-constructed
  // config.
  ServerConfig config = ServerConfig::FromEnv(log::Logger(), "3.0.2", appDone_);
  ::unsetenv("CALDRIX_API_ADDR");
  EXPECT_EQ(config.messageHandOverLimit, std::chrono::milliseconds(60s));
  EXPECT_EQ(config.bodyLimit, std::size_t{1} << 20);
  EXPECT_EQ(ServerConfig{}.messageHandOverLimit, config.messageHandOverLimit);
  EXPECT_EQ(ServerConfig{}.bodyLimit, config.bodyLimit);
  // The lookup is pointed at the fake service and its CA so the calls below pass the version gate.
  config.compat.baseUrl = compat_->BaseUrl();
  config.compat.caFile = pki_.caFile;
  Start(config);
  // Whitespace is not JSON: a body the limit lets through is refused with 400.
  const auto atLimit = Post("/wdc", std::string(std::size_t{1} << 20, ' '));
  EXPECT_EQ(atLimit.status, 400) << atLimit.error;
  const auto over = Post("/wdc", std::string((std::size_t{1} << 20) + 1, ' '));
  EXPECT_EQ(over.status, 413) << over.error;
}

// ---- session control ----

TEST_F(ApiServerTest, StatusOfUnknownAndKnownObjIds) {
  // Accept registers S as a shared-folder item before the cases run.
  Start(Config());
  const std::string uuid = Accept({"S"});
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string reply;
  };
  // Empty or null id lists answer an empty object, and a repeated unknown id yields one entry with
  // status -1. Known ids add a nodeId, and /p2p entries carry upstreamAddress where /wdc entries
  // carry driveLetter. An object or an array of numbers is 400.
  const Case cases[] = {
      {"/wdc/status", "[]", 200, "{}\n"},
      {"/wdc/status", "null", 200, "{}\n"},
      {"/wdc/status", R"(["nope","nope"])", 200,
       R"({"nope":{"driveLetter":"","objId":"nope","status":-1,"uuid":""}})" "\n"},
      {"/p2p/status", R"(["nope"])", 200,
       R"({"nope":{"objId":"nope","status":-1,"upstreamAddress":"","uuid":""}})" "\n"},
      // Registered, but as a shared folder: the p2p endpoint does not see it.
      {"/p2p/status", R"(["S"])", 200,
       R"({"S":{"objId":"S","status":-1,"upstreamAddress":"","uuid":""}})" "\n"},
      {"/wdc/status", R"(["S"])", 200,
       R"({"S":{"driveLetter":"","nodeId":"n-S","objId":"S","status":0,"uuid":")" + uuid + R"("}})" "\n"},
      {"/wdc/status", R"({"a":1})", 400, "Failed to parse JSON\n"},
      {"/wdc/status", R"([1])", 400, "Failed to parse JSON\n"},
  };
  for (const auto& c : cases) {
    const auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
  }
}

TEST_F(ApiServerTest, StatusReportsTheItemsCurrentState) {
  Start(Config());
  const std::string uuid = Accept({"T"});
  // Edit changes the stored item in place; the status call must report the edited values, with
  // SUCCESS shown as 100.
  ASSERT_TRUE(registry_.Edit(uuid, "T", [](auto&, records::Browser2ClientData& item) {
    item.Status = records::ItemStatus::SUCCESS;
    item.GetWDCBody()->DrivePath = "X:";
  }));
  const auto r = Post("/wdc/status", R"(["T"])");
  EXPECT_EQ(json::parse(r.body)["T"]["status"], 100);
  EXPECT_EQ(json::parse(r.body)["T"]["driveLetter"], "X:");
}

TEST_F(ApiServerTest, SessionControlRefusals) {
  // With a removal callback set, any refusal below comes from the checks themselves.
  Start(Config(), /*withRemoval=*/true);
  const std::string uuid = Accept({"M"});
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* reply;
  };
  // GET on these routes is 405. b2cCommunication checks JSON, then uuid, operation and data (which
  // must be an object), and only then looks up the uuid (404). unmount with objId but no uuid
  // fails on uuid; disconnect needs objId to be a string, not null.
  const Case cases[] = {
      {"GET", "/wdc/b2cCommunication", "{}", 405, "Method not allowed\n"},
      {"GET", "/p2p/status", "[]", 405, "Method not allowed\n"},
      {"GET", "/wdc/unmount", "{}", 405, "Method not allowed\n"},
      {"POST", "/wdc/b2cCommunication", "[]", 400, "Failed to parse JSON\n"},
      {"POST", "/wdc/b2cCommunication", R"({"operation":"x","data":{}})", 400,
       "Missing or invalid 'uuid' field\n"},
      {"POST", "/wdc/b2cCommunication", R"({"uuid":"","operation":"x","data":{}})", 400,
       "Missing or invalid 'uuid' field\n"},
      {"POST", "/p2p/b2cCommunication", R"({"uuid":"u","operation":7,"data":{}})", 400,
       "Missing or invalid 'operation' field\n"},
      {"POST", "/wdc/b2cCommunication", R"({"uuid":"u","operation":"x","data":[]})", 400,
       "Missing or invalid 'data' field\n"},
      {"POST", "/wdc/b2cCommunication", R"({"uuid":"u","operation":"x"})", 400,
       "Missing or invalid 'data' field\n"},
      {"POST", "/wdc/b2cCommunication", R"({"uuid":"unknown","operation":"x","data":{}})", 404,
       "Request with given uuid not found\n"},
      {"POST", "/wdc/unmount", "1", 400, "Failed to parse JSON\n"},
      {"POST", "/wdc/unmount", R"({"objId":""})", 400, "Missing or invalid 'uuid' field\n"},
      {"POST", "/p2p/disconnect", R"({"uuid":"u"})", 400, "Missing or invalid 'objId' field\n"},
      {"POST", "/p2p/disconnect", R"({"uuid":"u","objId":null})", 400,
       "Missing or invalid 'objId' field\n"},
  };
  for (const auto& c : cases) {
    const auto r = HttpCall(c.method, Url(c.path), {kVersionHeader}, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
  }
  // mu_ guards removals_; an empty list shows no refused call reached the callback.
  std::lock_guard lock(mu_);
  EXPECT_TRUE(removals_.empty());
}

// Both removal routes pass uuid and objId to the callback in that order, and an empty objId is
// accepted on unmount.
TEST_F(ApiServerTest, RemovalCallsTheCallbackForEitherKind) {
  Start(Config());
  const auto a = Post("/wdc/unmount", R"({"uuid":"u1","objId":""})");
  const auto b = Post("/p2p/disconnect", R"({"uuid":"u2","objId":"o2"})");
  for (const auto& r : {a, b}) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"removed"})");
    // The reply body is JSON text, yet it is labelled text/plain.
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(removals_, (std::vector<std::pair<std::string, std::string>>{{"u1", ""}, {"u2", "o2"}}));
}

// Without a removal callback the call fails with 500 and the callback's name.
TEST_F(ApiServerTest, RemovalWithoutCallbackIs500) {
  Start(Config(), /*withRemoval=*/false);
  const auto r = Post("/wdc/unmount", R"({"uuid":"u1","objId":""})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "RemoveRequestFunc not set\n");
}

// A coroutine on the runner's context waits on the request's channel and fulfils the promise only
// if it receives without error.
TEST_F(ApiServerTest, MessageIsHandedToTheWaitingTask) {
  Start(Config());
  const std::string uuid = Accept({"H"});
  auto request = *active_.Load(uuid);
  std::promise<records::BrowserCommunicationMessage> taken;
  asio::co_spawn(
      runner_->Context(),
      [chan = request->BrowserCommunicationChan, &taken]() -> asio::awaitable<void> {
        auto [ec, msg] = co_await chan->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec) taken.set_value(std::move(msg));
      },
      asio::detached);
  const auto r = Post("/wdc/b2cCommunication",
                      json{{"uuid", uuid}, {"operation", "openVolume"}, {"data", {{"objId", "H"}}}}.dump());
  // The call returns 200 once the message has been taken; the promise then must hold the same
  // operation and data within 10 s.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"updated"})");
  auto future = taken.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto msg = future.get();
  EXPECT_EQ(msg.Operation, "openVolume");
  EXPECT_EQ(msg.Data, (json{{"objId", "H"}}));
}

TEST_F(ApiServerTest, MessageGivesUpWhenNobodyCanTakeIt) {
  struct Case {
    const char* name;
    std::function<void(const requests::RequestPtr&)> arrange;
    int status;
    const char* reply;
  };
  // The first two cases close a signal that ends the wait with 410; the third leaves the message
  // untaken until the hand-over limit gives 503.
  const Case cases[] = {
      {"request stopped", [](const requests::RequestPtr& r) { r->StopChan.Close(); }, 410,
       "Request no longer accepts messages\n"},
      {"application ended", [this](const requests::RequestPtr&) { appDone_.Close(); }, 410,
       "Request no longer accepts messages\n"},
      {"hand-over limit", [](const requests::RequestPtr&) {}, 503,
       "Request did not take the message in time\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown, a fresh appDone_ and SetUp restart the fixture, since one case closes appDone_ for
    // good.
    TearDown();
    appDone_ = Done();
    SetUp();
    ServerConfig config = Config();
    config.messageHandOverLimit = 200ms;
    // The 410 cases get a 600 s limit so only the closed signal can end the wait before the call's
    // own timeout.
    if (c.status == 410) config.messageHandOverLimit = 600s;  // only the signal can end it
    Start(config);
    const std::string uuid = Accept({"G"});
    c.arrange(*active_.Load(uuid));
    const auto r = Post("/wdc/b2cCommunication",
                        json{{"uuid", uuid}, {"operation", "askCredential"}, {"data", json::object()}}.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

// The message call still waits after 300 ms because no task receives it; closing the request's
// StopChan must end it with 410.
TEST_F(ApiServerTest, MessageWaitingWhenTheRequestStopsGetsTheErrorReply) {
  ServerConfig config = Config();
  config.messageHandOverLimit = 600s;
  Start(config);
  const std::string uuid = Accept({"W"});
  auto reply = std::async(std::launch::async, [&] {
    return Post("/wdc/b2cCommunication",
                json{{"uuid", uuid}, {"operation", "askCredential"}, {"data", json::object()}}.dump());
  });
  // The call is waiting for a task that never takes it; removal stops it.
  EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
  (*active_.Load(uuid))->StopChan.Close();
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  const auto r = reply.get();
  EXPECT_EQ(r.status, 410);
}

// A message call is left waiting with a 600 s limit so a handler is still running when shutdown
// begins.
TEST_F(ApiServerTest, ShutdownWaitsForRunningHandlersAndStopsListening) {
  ServerConfig config = Config();
  config.messageHandOverLimit = 600s;
  Start(config);
  const std::string uuid = Accept({"Z"});
  const std::string url = Url("/wdc/status");
  auto waiting = std::async(std::launch::async, [&] {
    return Post("/wdc/b2cCommunication",
                json{{"uuid", uuid}, {"operation", "x"}, {"data", json::object()}}.dump());
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // The running handler holds the shutdown until the app's end releases it.
  auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(20s); });
  // Shutdown must not finish while that handler runs; closing appDone_ ends the handler with 410
  // and lets shutdown complete.
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  appDone_.Close();
  ASSERT_TRUE(stopped.get().has_value());
  EXPECT_EQ(waiting.get().status, 410);
  // After shutdown a new call fails to connect, shown by a non-empty error.
  EXPECT_NE(HttpCall("POST", url, {kVersionHeader}, "[]").error, "");
  server_.reset();
}

}  // namespace
}  // namespace caldrix::api
