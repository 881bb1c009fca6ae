// The engine's incoming datagrams (initiation, response, cookie reply,
// transport) against a configured device. Initiations and responses get
// valid macs from the harness, so they reach the handshake itself. Nothing
// the fuzzer sends can be authenticated, so nothing may reach the interface.
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "fuzz_check.hpp"
#include "wg/cookie.hpp"
#include "wg/crypto.hpp"
#include "wg/device.hpp"
#include "wg/memory_tun.hpp"
#include "wg/messages.hpp"
#include "wg/uapi.hpp"

namespace {

namespace wg = caldrix::wg;
using caldrix::fuzz::Require;

class FixedEndpoint final : public wg::Endpoint {
 public:
  void ClearSrc() override {}
  std::string SrcToString() const override { return "127.0.0.1:1"; }
  std::string DstToString() const override { return "127.0.0.1:2"; }
  std::vector<std::uint8_t> DstToBytes() const override { return {127, 0, 0, 1, 0, 2}; }
  std::string DstIP() const override { return "127.0.0.1"; }
  std::string SrcIP() const override { return "127.0.0.1"; }
};

// Hands the engine one datagram at a time; Feed returns once the engine's
// receive loop has come back for the next one.
class FeedBind final : public wg::Bind {
 public:
  caldrix::Result<wg::OpenResult> Open(std::uint16_t) override {
    std::lock_guard lock(mu_);
    closed_ = false;
    wg::OpenResult r;
    r.receivers.push_back([this](std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                 std::span<wg::EndpointPtr> eps) -> caldrix::Result<std::size_t> {
      std::unique_lock lock(mu_);
      idle_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      idle_ = false;
      if (closed_) return caldrix::Fail("closed");
      const auto d = std::move(queue_.front());
      queue_.pop_front();
      const std::size_t n = std::min(d.size(), bufs[0].size());
      std::copy_n(d.begin(), n, bufs[0].begin());
      sizes[0] = n;
      eps[0] = std::make_shared<FixedEndpoint>();
      return std::size_t{1};
    });
    return r;
  }
  caldrix::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return caldrix::Ok();
  }
  caldrix::Status Send(std::span<const std::span<const std::uint8_t>>, const wg::EndpointPtr&) override {
    return caldrix::Ok();
  }
  caldrix::Result<wg::EndpointPtr> ParseEndpoint(std::string_view) override {
    return wg::EndpointPtr(std::make_shared<FixedEndpoint>());
  }
  int BatchSize() const override { return 1; }
  caldrix::Status SetMark(std::uint32_t) override { return caldrix::Ok(); }

  void Feed(std::vector<std::uint8_t> datagram) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(datagram));
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || (queue_.empty() && idle_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool closed_ = false;
  bool idle_ = false;
};

wg::Key FixedKey(std::uint8_t fill) {
  wg::Key k{};
  k.fill(fill);
  k[0] &= 248;
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
  return k;
}

struct Engine {
  std::shared_ptr<wg::MemoryTun> tun = std::make_shared<wg::MemoryTun>(1420);
  std::shared_ptr<FeedBind> bind = std::make_shared<FeedBind>();
  std::unique_ptr<wg::Device> device;
  wg::Key localPublic = wg::PublicKey(FixedKey(1));
  wg::CookieGenerator macs;

  Engine() {
    auto dev = wg::Device::Create(tun, bind, caldrix::log::Logger());
    Require(dev.has_value());
    device = std::move(*dev);
    const std::string config = "private_key=" + wg::ToHex(FixedKey(1)) +
                               "\nlisten_port=0\npublic_key=" + wg::ToHex(wg::PublicKey(FixedKey(2))) +
                               "\nendpoint=127.0.0.1:2\nallowed_ip=10.0.0.0/8\n";
    Require(static_cast<bool>(device->IpcSet(config)));
    Require(static_cast<bool>(device->Up()));
    macs.Init(localPublic);
  }
};

Engine* engine = nullptr;

// The engine's threads must end before OpenSSL's own exit handler frees
// what they use; handlers run in reverse order, and OpenSSL registered its
// handler while the engine was being made.
void CloseEngine() { engine->device->Close(); }

Engine& TheEngine() {
  if (engine == nullptr) {
    engine = new Engine;
    std::atexit(CloseEngine);
  }
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > wg::kMaxMessageSize) return 0;
  Engine& e = TheEngine();
  std::vector<std::uint8_t> datagram(data, data + size);
  // The first byte is the message type; the rest of a header word is zero.
  if ((datagram[0] == wg::kMessageInitiation && size == wg::kInitiationSize) ||
      (datagram[0] == wg::kMessageResponse && size == wg::kResponseSize)) {
    e.macs.AddMacs(datagram);
  }
  e.bind->Feed(std::move(datagram));
  Require(!e.tun->Take(std::chrono::milliseconds(0)).has_value());
  return 0;
}
