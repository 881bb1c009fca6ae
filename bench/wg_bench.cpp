// Per-packet cost of the engine's crypto and the cost of one handshake.

#include <benchmark/benchmark.h>

#include <vector>

#include "wg/crypto.hpp"
#include "wg/noise.hpp"
#include "wg/replay.hpp"

namespace {

using namespace caldrix::wg;

// Times sealing a size-byte payload in place: buf has kTagSize spare bytes after the payload to
// hold the tag, and each iteration uses a new counter value.
void BM_Seal(benchmark::State& state) {
  Key key{};
  RandomBytes(key);
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf(size + kTagSize, 0x42);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    Seal(key, counter++, std::span(buf.data(), size), {}, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// Runs once with a 64-byte payload and once with a 1420-byte payload.
BENCHMARK(BM_Seal)->Arg(64)->Arg(1420);

// Seals once before the loop, then opens the same sealed buffer with counter 1 on every iteration,
// so only Open is timed.
void BM_Open(benchmark::State& state) {
  Key key{};
  RandomBytes(key);
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> plain(size, 0x42), sealed(size + kTagSize), out(size);
  Seal(key, 1, plain, {}, sealed);
  for (auto _ : state) {
    const bool ok = Open(key, 1, sealed, {}, out);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Open)->Arg(64)->Arg(1420);

// The counter only rises, so each Validate call sees a value above every earlier one.
void BM_ReplayWindow(benchmark::State& state) {
  ReplayWindow w;
  std::uint64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(w.Validate(counter++));
}
BENCHMARK(BM_ReplayWindow);

// Initiation, its consumption, the response and its consumption: both sides' work.
void BM_Handshake(benchmark::State& state) {
  // Both identities are made once, outside the loop, so each iteration times only the four
  // handshake steps and the key derivation.
  Identity a, b;
  a.private_key = NewPrivateKey();
  a.public_key = PublicKey(a.private_key.bytes);
  b.private_key = NewPrivateKey();
  b.public_key = PublicKey(b.private_key.bytes);
  std::array<std::uint8_t, kInitiationSize> init;
  std::array<std::uint8_t, kResponseSize> resp;
  for (auto _ : state) {
    HandshakeData hi;
    (void)CreateInitiation(a, b.public_key, 1, hi, init);
    auto consumed = ConsumeInitiation(b, init);
    (void)CreateResponse(a.public_key, Key{}, 2, consumed->data, resp);
    (void)ConsumeResponse(a, Key{}, hi, resp);
    benchmark::DoNotOptimize(DeriveSessionKeys(hi, true));
  }
}
BENCHMARK(BM_Handshake);

}  // namespace

BENCHMARK_MAIN();
