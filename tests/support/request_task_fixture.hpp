/*
 * Runs the real request task as a coroutine on a two-thread IoRunner against the portal simulator,
 * with host calls answered by FixedOsManager and emitted events collected under mu_. A test calls
 * StartWithClient, builds a request with MakeRequest and passes it to Start. It then drives the
 * request with Send and checks WaitUpdates, Statuses, Mounts or the simulator's calls. TearDown
 * closes appDone_, waits up to ten seconds for the task's completion handler to close taskEnded_,
 * shuts the runner down and only then tears down the base fixture.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include "core/blocking_pool.hpp"
#include "requests/registry.hpp"
#include "requests/request_task.hpp"
#include "records/browser_message_channel.hpp"
#include "core/runner.hpp"
#include "portal/portal_client.hpp"
#include "osmanager/os_manager.hpp"
#include "support/portal_sim_fixture.hpp"
#include "support/process.hpp"
#include "support/recording_os_manager.hpp"

// A request task run in-process against the portal simulator, with the host
// layer replaced by a stand-in that records what it is asked.
namespace caldrix::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::ItemStatus;

// The host layer is another module: the recording stand-in, plus the header
// set, drive letters and mounts the request task asks for.
class FixedOsManager : public RecordingOsManager {
 public:
  struct Mount {
    std::string uuid, objId, url, name;
    records::WDCCredentialStructure credential;
    std::string letter, secret;
    osmanager::ShareOwner owner;
  };

  osmanager::DriveLetters FindNextAvailableDriveLetters(int count) override {
    if (onFindLetters) onFindLetters();
    std::lock_guard lock(mu);
    // When letters holds an error, no letters are returned, only that error.
    if (!letters) return {{}, letters.error()};
    // Hands out the first count letters, or all of them when fewer exist; e.g. count 6 with
    // G,H,I,J gives those four plus the not-enough error.
    osmanager::DriveLetters out{{letters->begin(), letters->begin() + std::min<std::ptrdiff_t>(count, std::ssize(*letters))}, {}};
    if (std::ssize(*letters) < count) out.error = Error::New("not enough available drive letters found");
    return out;
  }
  std::map<std::string, std::string> GetHeaderBasicInfo() override {
    return {{"x-os-name", "Debian GNU/Linux"}, {"x-env-type", "production"}};
  }
  Result<bool> IsWebDAVMounted(const std::string& url, const std::string&) override {
    std::lock_guard lock(mu);
    if (mountCheckFails) return Fail("not available");
    // Matches by suffix: alreadyMounted "obj-1" makes .../dav/obj-1 count as mounted; the empty
    // default never matches.
    return !alreadyMounted.empty() && url.ends_with(alreadyMounted);
  }
  Status MountWebDavVolume(const std::string& uuid, const std::string& objId,
                           const osmanager::ShareOwner& owner, const std::string& url,
                           const std::string& name, const records::WDCCredentialStructure& credential,
                           const std::string& letter, const std::string& secret) override {
    // The hook runs outside the lock, so it may change the steering fields under mu or call
    // Mounts.
    if (onMount) onMount(objId);
    std::lock_guard lock(mu);
    // Every attempt is recorded before the failingMount check, so a refused mount still appears in
    // Mounts.
    mounts.push_back({uuid, objId, url, name, credential, letter, secret, owner});
    if (objId == failingMount) return Fail("mount refused by the share");
    return Ok();
  }

  // The volumes opened in the file manager.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& o : opened) out.push_back(o.volume);
    return out;
  }
  std::vector<Mount> Mounts() {
    std::lock_guard lock(mu);
    return mounts;
  }

  // What the next calls meet.
  Result<std::vector<std::string>> letters = std::vector<std::string>{"G", "H", "I", "J"};
  bool mountCheckFails = false;
  std::string alreadyMounted;  // a share URL ending so counts as mounted
  std::string failingMount;    // this objId's mount fails
  std::function<void()> onFindLetters;
  std::function<void(const std::string& objId)> onMount;  // runs as a mount begins

 private:
  std::vector<Mount> mounts;
};

struct Event {
  std::string name;
  nlohmann::json values;
};

class RequestTaskTest : public PortalSimTest {
 protected:
  void TearDown() override {
    appDone_.Close();
    taskEnded_.WaitFor(10s);
    runner_.Shutdown(2000ms);
    PortalSimTest::TearDown();
  }

  void StartWithClient(nlohmann::json config) {
    StartSim(std::move(config));
    client_ = NewPortalClient();
    ASSERT_TRUE(client_);
  }

  // `adjust` changes the items before the request exists.
  requests::RequestPtr MakeRequest(
      const std::string& type, int items, const std::string& kind,
      const std::function<void(std::vector<records::Browser2ClientData>&)>& adjust = {}) {
    std::vector<records::Browser2ClientData> data;
    // Without a simulator the origin points at port 1 on loopback.
    const std::string base = sim_ ? sim_->url : "https://127.0.0.1:1";
    for (int i = 0; i < items; ++i) {
      records::Browser2ClientData d;
      d.Type = type;
      const std::string objId = "obj-" + std::to_string(i);
      // Any kind other than "p2p" builds a WebDAV body with URL base/dav/obj-i and drive path
      // drive-i.
      if (kind == "p2p") {
        records::Browser2ClientP2PBody b;
        b.OriginUrl = base;
        b.ObjId = objId;
        d.Body = b;
      } else {
        records::Browser2ClientWDCBody b;
        b.OriginUrl = base;
        b.Url = base + "/dav/" + objId;
        b.SfType = "webdav";
        b.ObjId = objId;
        b.DrivePath = "drive-" + std::to_string(i);
        d.Body = b;
      }
      data.push_back(std::move(d));
    }
    if (adjust) adjust(data);
    auto r = std::make_shared<records::Browser2ClientRequest>(std::move(data));
    r->Type = type;
    // Each request gets UUID "req-1", which Statuses uses to look up its items.
    r->UUID = "req-1";
    r->BrowserCommunicationChan =
        std::make_shared<records::BrowserMessageChannel>(runner_.Context().get_executor(), 0);
    return r;
  }

  void Start(const requests::RequestPtr& request) {
    requests::RequestTaskEnv env;
    env.logger = log::Logger({sink_}, log::Level::Debug);
    env.appDone = appDone_;
    env.httpClient = client_;
    // The task gets a getter returning the same shared FixedOsManager, so tests can steer os_
    // while it runs.
    env.osManager = [os = os_] { return os; };
    env.emit = [this](const std::string& name, nlohmann::json values) {
      std::lock_guard lock(mu_);
      events_.push_back({name, std::move(values)});
    };
    env.bringAppToForeground = [this] { ++foregrounds_; };
    env.registry = registry_;
    env.blockingPool = &pool_;
    // configureEnv_ runs last, so it can replace any of the defaults above.
    if (configureEnv_) configureEnv_(env);
    // Registration comes before the coroutine is spawned; a refused request fails the test and
    // returns without starting the task.
    ASSERT_TRUE(registry_->Register(request).accepted);
    asio::co_spawn(runner_.Context(), requests::RunRequestTask(std::move(env), request),
                   [done = taskEnded_](std::exception_ptr) { done.Close(); });
  }

  // Hands a message over; true once the task has taken it.
  bool Send(const requests::RequestPtr& request, const std::string& op, nlohmann::json data) {
    auto f = request->BrowserCommunicationChan->async_send(
        boost::system::error_code{}, records::BrowserCommunicationMessage{op, std::move(data)},
        asio::use_future);
    // Waits up to ten seconds; false means the message was not taken in time, and the send may
    // still be pending.
    return f.wait_for(10s) == std::future_status::ready;
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> Updates() {
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.name == "update-request") out.push_back(e);
    }
    return out;
  }
  bool WaitUpdates(std::size_t n) {
    // Polls for up to fifteen seconds until at least n update-request events have been emitted in
    // total, earlier ones included.
    return WaitUntil([&] { return Updates().size() >= n; }, 15s);
  }
  // Reads item statuses from the registry by the request's UUID, in the registry's item order.
  std::vector<records::ItemStatus> Statuses(const requests::RequestPtr& r) {
    std::vector<records::ItemStatus> out;
    for (const auto& d : registry_->Items(r->UUID)) out.push_back(d.Status);
    return out;
  }
  std::vector<nlohmann::json> CreateSessions() {
    std::vector<nlohmann::json> out;
    for (auto& c : sim_->Calls()) {
      if (c.at("call") == "createSession") out.push_back(c);
    }
    return out;
  }

  // Lets a test add the services its operations need.
  std::function<void(requests::RequestTaskEnv&)> configureEnv_;
  IoRunner runner_{2};
  // After the runner, so it ends first: the host calls run there, as in the client.
  BlockingPool pool_;
  Done appDone_;
  Done taskEnded_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<FixedOsManager> os_ = std::make_shared<FixedOsManager>();
  std::shared_ptr<portal::Client> client_;
  std::shared_ptr<requests::Registry> registry_ = std::make_shared<requests::Registry>();
  std::mutex mu_;
  std::vector<Event> events_;
  // Counts bringAppToForeground calls; atomic because the task's threads increment it while the
  // test reads it.
  std::atomic<int> foregrounds_{0};
};

}  // namespace caldrix::testing
