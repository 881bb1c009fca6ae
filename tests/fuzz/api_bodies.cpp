// The loopback API's bodies as the page sends them: the bulk bodies of /wdc
// and /p2p, message, status and removal bodies. The first byte picks the
// route; "@UUID@" in a body stands for the request the last bulk call made,
// so messages and removals reach a live request. A refused call (4xx) must
// leave the registry and the queue as they were.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "api/server_core.hpp"
#include "fuzz_check.hpp"
#include "requests/registry.hpp"

namespace {

namespace asio = boost::asio;
namespace api = caldrix::api;
using caldrix::fuzz::Require;

constexpr const char* kOrigin = "https://portal.example";

struct Api {
  asio::io_context io;
  caldrix::requests::Registry registry{8};
  caldrix::records::RequestQueue queue{io, caldrix::records::kRequestQueueCapacity};
  caldrix::log::Logger log;
  std::string lastUuid = "none";
  api::ServerCore core{Config(), registry, Callbacks(), queue, io.get_executor()};

  api::ServerConfig Config() {
    api::ServerConfig c;
    c.appVersion = "3.0.2";
    c.messageHandOverLimit = std::chrono::milliseconds(1);
    return c;
  }
  api::ServerCallbacks Callbacks() {
    api::ServerCallbacks cb;
    cb.RemoveRequestFunc = [this](const std::string& uuid, const std::string& objId) {
      (void)registry.Remove(uuid, objId);
    };
    return cb;
  }

  void Run(asio::awaitable<void> call) {
    asio::co_spawn(io, std::move(call), asio::detached);
    io.restart();
    io.run();
  }

  // The queue stands for the request workers: what it holds is taken off
  // and, after a few calls, forgotten, so the registry never fills up.
  void Drain() {
    while (queue.try_receive([this](boost::system::error_code, api::RequestPtr r) {
      if (r) taken.push_back(r->UUID);
    })) {
    }
    if (registry.Size() < 6) return;
    for (const auto& uuid : taken) (void)registry.Remove(uuid, "");
    taken.clear();
  }
  std::vector<std::string> taken;
};

Api& TheApi() {
  static Api* api = new Api;  // outlives every run; its pools never join mid-run
  return *api;
}

std::string WithUuid(std::string body, const std::string& uuid) {
  for (auto pos = body.find("@UUID@"); pos != std::string::npos; pos = body.find("@UUID@", pos)) {
    body.replace(pos, 6, uuid);
    pos += uuid.size();
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Api& api = TheApi();
  const int route = data[0] % 7;
  api::ApiRequest req;
  req.method = "POST";
  req.headers = {{"Origin", kOrigin}, {"X-CSA-Version", "3.0.2"}};
  req.body = WithUuid(std::string(caldrix::fuzz::AsText(data + 1, size - 1)), api.lastUuid);
  api::ApiResponse res;
  const std::size_t before = api.registry.Size();
  using Handler = asio::awaitable<void> (api::ServerCore::*)(const api::ApiRequest&, api::ApiResponse&,
                                                            const caldrix::log::Logger&);
  static constexpr Handler kHandlers[] = {
      &api::ServerCore::handleBrowser2ClientCommunication, &api::ServerCore::handleCheckDriveStatus,
      &api::ServerCore::handleCheckP2PStatus, &api::ServerCore::handleDriveUnmount,
      &api::ServerCore::handleP2PDisconnect};
  if (route <= 1) {
    api.core.bulkIntake(route == 0 ? "wdc" : "p2p", api.queue, req, res, api.log);
  } else {
    api.Run((api.core.*kHandlers[route - 2])(req, res, api.log));
  }
  Require(res.status >= 200 && res.status < 600);
  if (res.status >= 400 && res.status < 500) Require(api.registry.Size() == before);
  // Status calls only look.
  if (route == 3 || route == 4) Require(api.registry.Size() == before);
  if (route <= 1 && res.status == 200) {
    auto reply = nlohmann::json::parse(res.body, nullptr, false);
    Require(reply.is_object());
    for (const auto& [key, value] : reply.items()) {
      if (value.contains("uuid")) api.lastUuid = value["uuid"].get<std::string>();
    }
  }
  api.Drain();
  return 0;
}
