/*
 * Joins two engines in memory on a clock the test moves by hand. Each engine's WireBind hands what
 * it sends to Wire::OnSend, which logs it with the fake clock's time and, unless the sender's hold
 * predicate matches, queues it in the other engine's inbox, where that engine's receive function
 * blocks in Take. FakeClock::Advance moves the time, then blocks until every engine's timer hook
 * reports a round at or after the new time, so checks made after it see what the timers did. Every
 * wait on the engines is bounded by kPatience of real time, so a stuck engine fails a test instead
 * of hanging it.
 */
#include "wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "packets.hpp"
#include "wg/messages.hpp"

namespace caldrix::wg::testing {

using namespace std::chrono_literals;

namespace {
// Real time a wait may take before the test is failed instead of hung.
constexpr auto kPatience = 10s;
// Indexed by node, so kNames[0] names datagrams from A; A's configured endpoint "B" matches the
// label on datagrams B sends.
const char* const kNames[] = {"A", "B"};
}  // namespace

Clock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(Clock::duration by) {
  std::unique_lock lock(mu_);
  now_ += by;
  // Rounds reported before this call no longer count; only rounds over at the new time can end the
  // wait below.
  std::fill(rounds_.begin(), rounds_.end(), 0);
  // The predicate wait releases mu_ while sleeping, so the engines' Ticked calls can take it; it
  // gives false after kPatience without all rounds in.
  const bool all = cv_.wait_for(lock, kPatience, [&] {
    return std::all_of(rounds_.begin(), rounds_.end(), [](int r) { return r > 0; });
  });
  EXPECT_TRUE(all) << "the timers did not run at the new time";
}

void FakeClock::Ticked(int engine, Clock::time_point at) {
  std::lock_guard lock(mu_);
  // A round that read the clock before the last Advance did not see the new time, so it is not
  // counted.
  if (at < now_) return;
  ++rounds_[static_cast<std::size_t>(engine)];
  cv_.notify_all();
}

Result<OpenResult> WireBind::Open(std::uint16_t port) {
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    // Each opening gets its own generation; a receiver left from an earlier opening then fails in
    // Take instead of taking arrivals meant for the new one.
    gen = ++generation_;
  }
  OpenResult r;
  r.port = port;
  if (views_) {
    // The arrival handed out stays here until the next call.
    r.viewers.push_back([this, gen, held = std::make_shared<Bytes>()](
                            std::span<std::span<const std::uint8_t>> views,
                            std::span<EndpointPtr> eps) -> Result<std::size_t> {
      auto a = Take(gen);
      if (!a) return Fail(a.error());
      *held = std::move(a->bytes);
      views[0] = *held;
      eps[0] = std::move(a->from);
      return std::size_t{1};
    });
    return r;
  }
  r.receivers.push_back([this, gen](std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                    std::span<EndpointPtr> eps) -> Result<std::size_t> {
    auto a = Take(gen);
    if (!a) return Fail(a.error());
    // An arrival longer than the engine's buffer is cut to the buffer's size.
    const std::size_t n = std::min(a->bytes.size(), bufs[0].size());
    std::copy_n(a->bytes.begin(), n, bufs[0].begin());
    sizes[0] = n;
    eps[0] = std::move(a->from);
    return std::size_t{1};
  });
  return r;
}

Result<WireBind::Arrival> WireBind::Take(std::uint64_t gen) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return generation_ != gen || !inbox_.empty(); });
  // A closed or reopened generation is checked before the inbox, so queued arrivals stay for the
  // next opening.
  if (generation_ != gen) return Fail("closed");
  Arrival a = std::move(inbox_.front());
  inbox_.pop_front();
  return a;
}

Status WireBind::Close() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
  return Ok();
}

// The endpoint is ignored: every datagram goes to the sink, which is Wire::OnSend and reaches only
// the other node.
Status WireBind::Send(std::span<const std::span<const std::uint8_t>> datagrams, const EndpointPtr&) {
  for (const auto& d : datagrams) sink_(Bytes(d.begin(), d.end()));
  return Ok();
}

Result<EndpointPtr> WireBind::ParseEndpoint(std::string_view text) {
  return EndpointPtr(std::make_shared<WireEndpoint>(std::string(text)));
}

void WireBind::Deliver(Bytes datagram, const std::string& from) {
  {
    std::lock_guard lock(mu_);
    inbox_.push_back({std::move(datagram), std::make_shared<WireEndpoint>(from)});
  }
  cv_.notify_all();
}

Wire::Wire(Timings timings, DeviceOptions extra, bool decrypt_on_receipt) {
  // Rounds of the timer thread in real time; the protocol's times stay as given.
  timings.timer_tick = 2ms;
  for (int i = 0; i < 2; ++i) {
    nodes_[i] = std::make_unique<Node>();
    Node& n = *nodes_[i];
    n.bind = std::make_shared<WireBind>([this, i](Bytes d) { OnSend(i, std::move(d)); }, decrypt_on_receipt);
    DeviceOptions o = extra;
    o.timings = timings;
    o.clock = [this] { return clock_.Now(); };
    o.on_timer_tick = [this, i](Clock::time_point at) { clock_.Ticked(i, at); };
    // Capturing the node by reference holds because each Node lives behind its own unique_ptr and
    // does not move.
    o.on_handshake_dh = [&n] { ++n.dh; };
    auto dev = CreateDevice(n.tun, n.bind, log::Logger(), std::move(o));
    EXPECT_TRUE(dev);
    n.dev = std::move(*dev);
    EXPECT_TRUE(n.dev->IpcSet("private_key=" + ToHex(n.key.bytes) + "\n"));
  }
  const auto pub = [](Node& n) { return ToHex(PublicKey(n.key.bytes)); };
  // Only A is given an endpoint, so only A can dial; datagrams reaching B are labelled "A" by
  // OnSend.
  EXPECT_TRUE(A().dev->IpcSet("public_key=" + pub(B()) + "\nallowed_ip=10.0.0.2/32\nendpoint=B\n"));
  EXPECT_TRUE(B().dev->IpcSet("public_key=" + pub(A()) + "\nallowed_ip=10.0.0.1/32\n"));
  EXPECT_TRUE(A().dev->Up());
  EXPECT_TRUE(B().dev->Up());
}

Wire::~Wire() {
  // The devices are closed first because their threads call back into OnSend and clock_, which
  // must still exist.
  for (auto& n : nodes_) n->dev->Close();
}

void Wire::OnSend(int from, Bytes datagram) {
  // The type is the first four bytes read little-endian; a datagram shorter than four bytes is
  // logged as type 0.
  Sent s{from, datagram.size() >= 4 ? LoadLe32(datagram.data()) : 0, datagram, clock_.Now()};
  bool held;
  {
    std::lock_guard lock(mu_);
    // The hold test and the log entry happen under mu_, but delivery happens after the lock is
    // released, so the other bind's lock is never taken while holding mu_.
    held = hold_[from] && hold_[from](s);
    log_.push_back(std::move(s));
  }
  cv_.notify_all();
  if (!held) nodes_[1 - from]->bind->Deliver(std::move(datagram), kNames[from]);
}

void Wire::Hold(int from, std::function<bool(const Sent&)> hold) {
  std::lock_guard lock(mu_);
  hold_[from] = std::move(hold);
}

void Wire::Inject(int to, Bytes datagram, const std::string& source) {
  // With no source given the datagram claims to come from the other node, as a genuine one would.
  nodes_[to]->bind->Deliver(std::move(datagram), source.empty() ? kNames[1 - to] : source);
}

std::vector<Sent> Wire::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

std::size_t Wire::Count(int from, std::uint32_t type) {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const Sent& s) { return s.from == from && s.type == type; }));
}

std::optional<Sent> Wire::WaitFor(int from, std::uint32_t type, std::size_t count) {
  std::unique_lock lock(mu_);
  std::optional<Sent> last;
  // Returns the count-th matching datagram, not the latest: with three sent and count 2 it gives
  // the second; empty if none arrives within kPatience.
  cv_.wait_for(lock, kPatience, [&] {
    std::size_t seen = 0;
    for (const Sent& s : log_) {
      if (s.from == from && s.type == type && ++seen == count) {
        last = s;
        return true;
      }
    }
    return false;
  });
  return last;
}

int Wire::Dh(int node) { return nodes_[node]->dh.load(); }

Bytes Wire::Packet(unsigned seed, bool toB) {
  const Ip4 a = ParseIp4("10.0.0.1"), b = ParseIp4("10.0.0.2");
  // The payload length is 100 + seed % 50, so seed 3 gives 103 bytes and seed 53 gives 103 as
  // well.
  return Udp(toB ? a : b, toB ? b : a, 4000, 5000, Pattern(100 + seed % 50, seed));
}

bool Wire::Carry(int from, unsigned seed) {
  const Bytes p = Packet(seed, from == 0);
  nodes_[from]->tun->Inject(p);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    // Packets that arrive at the other adapter but differ from p are taken and dropped while
    // waiting.
    if (auto got = nodes_[1 - from]->tun->Take(20ms); got && *got == p) return true;
  }
  return false;
}

}  // namespace caldrix::wg::testing
