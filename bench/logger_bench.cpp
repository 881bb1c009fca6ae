// Cost of the structured logger's two line forms and of decoding a browser
// item, the two things every request does many times.
#include <benchmark/benchmark.h>

#include "records/records.hpp"
#include "core/logger.hpp"

namespace {

using namespace caldrix;

// One Info record carrying four kinds of field value (a 64-character string, a short string, an
// integer and a duration), so each formatter is timed on all of them.
log::Record SampleRecord() {
  return {std::chrono::system_clock::now(),
          log::Level::Info,
          "Session created",
          {{"UUID", std::string(64, 'a')}, {"objId", "obj-123"}, {"bytes", 4096},
           {"elapsed", std::chrono::milliseconds(12)}}};
}

void BM_FormatJson(benchmark::State& state) {
  // Built once, so only formatting is timed.
  const auto r = SampleRecord();
  for (auto _ : state) benchmark::DoNotOptimize(log::FormatJson(r));
}
BENCHMARK(BM_FormatJson);

void BM_FormatText(benchmark::State& state) {
  const auto r = SampleRecord();
  for (auto _ : state) benchmark::DoNotOptimize(log::FormatText(r));
}
BENCHMARK(BM_FormatText);

void BM_DecodeWDCBody(benchmark::State& state) {
  // Parsed once outside the loop, so the loop times decoding into a record and not JSON parsing.
  const auto j = records::Json::parse(R"({"mfaUser":"alice","originUrl":"https://portal.example",
    "name":"Team","objId":"obj-1","nodeId":"n-1","url":"https://files.example/dav/team",
    "sfType":"webdav","port":443,"scheduleList":[{"fromDate":"2026-01-01","daily":"true"}]})");
  for (auto _ : state) benchmark::DoNotOptimize(records::DecodeWDCBody(j));
}
BENCHMARK(BM_DecodeWDCBody);

}  // namespace

BENCHMARK_MAIN();
