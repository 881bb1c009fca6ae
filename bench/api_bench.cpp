/*
 * Times two API paths with Google Benchmark: a version range check and a ten-item "/wdc" bulk
 * intake through ServerCore. The intake benchmark builds its core, queue and registry once, so
 * each timed call reuses the same queue and registry and must be reset before the next.
 */
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "api/server_core.hpp"
#include "api/version.hpp"

namespace {

using namespace caldrix;
using namespace caldrix::api;

// Constant arguments; DoNotOptimize keeps the result alive so the comparison is not removed.
void BM_CompareVersions(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(isVersionInRange("3.0.2", "3.0.0", "3.10.9"));
  }
}
BENCHMARK(BM_CompareVersions);

// One 10-item "/wdc" bulk call through the intake: validation, UUID,
// queue offer, registration and the sorted JSON reply.
void BM_BulkIntake10(benchmark::State& state) {
  boost::asio::io_context io;
  records::RequestQueue queue(io.get_executor(), records::kRequestQueueCapacity);
  requests::Registry registry;
  ServerConfig config;
  config.appVersion = "3.0.2";
  // The core holds the same queue and registry that the loop below drains and clears.
  ServerCore core(config, registry, {}, queue, io.get_executor());

  ApiRequest req;
  req.method = "POST";
  req.path = "/wdc";
  nlohmann::json resources = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    resources.push_back({{"originUrl", "https://portal.test"},
                         {"objId", "obj-" + std::to_string(i)},
                         {"nodeId", "node"},
                         {"url", "https://files.test/share/" + std::to_string(i)},
                         {"name", "Share " + std::to_string(i)}});
  }
  // The body is serialised once, outside the loop, so request construction is not timed.
  req.body = nlohmann::json{{"resources", resources}}.dump();
  const log::Logger quiet;

  for (auto _ : state) {
    ApiResponse res;
    core.bulkIntake("wdc", queue, req, res, quiet);
    benchmark::DoNotOptimize(res.body.data());
    // Leave room and free objIds for the next call.
    queue.try_receive([](boost::system::error_code, requests::RequestPtr) {});
    (void)registry.Clear();
  }
}
BENCHMARK(BM_BulkIntake10);

}  // namespace

BENCHMARK_MAIN();
