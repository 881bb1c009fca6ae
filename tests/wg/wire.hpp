#pragma once

// Two engines joined in memory on a clock the test steps by hand. Every
// datagram either sends is logged (sender, message type, the clock's time)
// and may be held back instead of delivered; the test can also hand either
// engine datagrams of its own making.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wg/bind.hpp"
#include "wg/crypto.hpp"
#include "wg/device_options.hpp"
#include "wg/memory_tun.hpp"

namespace caldrix::wg::testing {

using Bytes = std::vector<std::uint8_t>;

// Time that moves only when the test says so, read by `engines` engines.
// Advance returns once every engine's timers have looked at the new time.
class FakeClock {
 public:
  explicit FakeClock(int engines) : rounds_(static_cast<std::size_t>(engines)) {}
  Clock::time_point Now();
  void Advance(Clock::duration by);
  // The timer hook of engine `engine`: a round at `at` is over.
  void Ticked(int engine, Clock::time_point at);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Far from the engine's "never" (the epoch).
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1000);
  std::vector<int> rounds_;  // per engine, rounds over at the current time
};

// The source every datagram of the wire claims.
class WireEndpoint final : public Endpoint {
 public:
  explicit WireEndpoint(std::string name) : name_(std::move(name)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return name_; }
  std::string DstToString() const override { return name_; }
  std::vector<std::uint8_t> DstToBytes() const override { return {name_.begin(), name_.end()}; }
  std::string DstIP() const override { return name_; }
  std::string SrcIP() const override { return name_; }

 private:
  std::string name_;
};

// One engine's side: an inbox its receive function waits on, and a sink
// for what it sends.
class WireBind final : public Bind {
 public:
  using Sink = std::function<void(Bytes)>;
  // With `views` the engine reads arrivals where the bind keeps them and
  // decrypts on its receiving thread, as over UDP.
  WireBind(Sink sink, bool views) : sink_(std::move(sink)), views_(views) {}

  Result<OpenResult> Open(std::uint16_t port) override;
  Status Close() override;
  Status Send(std::span<const std::span<const std::uint8_t>> datagrams, const EndpointPtr& ep) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  int BatchSize() const override { return 1; }
  Status SetMark(std::uint32_t) override { return Ok(); }

  // Queues a datagram for the engine as if it came from `from`.
  void Deliver(Bytes datagram, const std::string& from);

 private:
  struct Arrival {
    Bytes bytes;
    EndpointPtr from;
  };
  // Waits for the next arrival of opening `gen`; an error once it closed.
  Result<Arrival> Take(std::uint64_t gen);

  Sink sink_;
  bool views_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Arrival> inbox_;
  std::uint64_t generation_ = 0;
};

struct Sent {
  int from;  // 0 for A, 1 for B
  std::uint32_t type;
  Bytes bytes;
  Clock::time_point at;
};

// Engines A (10.0.0.1) and B (10.0.0.2), each the other's only peer; A
// dials, B answers. Everything is delivered unless `hold` says otherwise.
// With `decrypt_on_receipt` the engines decrypt on their receiving thread.
class Wire {
 public:
  explicit Wire(Timings timings = {}, DeviceOptions extra = {}, bool decrypt_on_receipt = false);
  ~Wire();

  struct Node {
    SecretKey key = NewPrivateKey();
    std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>(1420);
    std::shared_ptr<WireBind> bind;
    std::unique_ptr<Device> dev;
    std::atomic<int> dh{0};  // handshake messages that reached Diffie-Hellman
  };
  Node& A() { return *nodes_[0]; }
  Node& B() { return *nodes_[1]; }
  FakeClock& clock() { return clock_; }

  // Datagrams from `from` matching the predicate are logged but not passed on.
  void Hold(int from, std::function<bool(const Sent&)> hold);
  // Hands `to` a datagram as if the other engine (or `source`) sent it.
  void Inject(int to, Bytes datagram, const std::string& source = "");

  // Every datagram sent so far.
  std::vector<Sent> Log();
  // How many datagrams of `type` `from` has sent so far.
  std::size_t Count(int from, std::uint32_t type);
  // Waits (up to a few seconds of real time) until `from` sent `count`
  // datagrams of `type`; the last of them.
  std::optional<Sent> WaitFor(int from, std::uint32_t type, std::size_t count);
  int Dh(int node);

  // A packet from A's address to B's, numbered by `seed`.
  static Bytes Packet(unsigned seed, bool toB = true);
  // Injects a packet at `from`'s adapter and waits for it at the other's.
  bool Carry(int from, unsigned seed);

 private:
  void OnSend(int from, Bytes datagram);

  FakeClock clock_{2};
  std::unique_ptr<Node> nodes_[2];
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> log_;
  std::function<bool(const Sent&)> hold_[2];
};

}  // namespace caldrix::wg::testing
