#pragma once

// The engine behind Device: configuration, and its threads: the TUN reader
// (encrypts), the sender, one receiver per receive function of the bind
// (decrypts when the bind hands out views of its own memory), the deliverer
// (decrypts otherwise, writes to the adapter), the handshaker and the timer
// thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wg/allowed_ips.hpp"
#include "wg/cookie.hpp"
#include "wg/device_options.hpp"
#include "wg/peer.hpp"
#include "wg/rate_limiter.hpp"
#include "wg/packet_queue.hpp"
#include "wg/uapi.hpp"

namespace caldrix::wg {

class DeviceImpl final : public Device {
 public:
  DeviceImpl(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, log::Logger logger,
             DeviceOptions options);
  ~DeviceImpl() override;

  Status IpcSet(std::string_view config) override;
  Result<std::string> IpcGet() override;
  Status Up() override;
  void Close() override;
  void HandshakeNow() override;

 private:
  // What the data path reads without a lock: swapped whole on change.
  struct Routing {
    std::vector<PeerPtr> peers;
    AllowedIps table;
  };
  struct IndexEntry {
    PeerPtr peer;
    KeypairPtr keypair;  // null while the index names a handshake
  };
  struct ResolvedPeer {
    const PeerConfig* config;
    EndpointPtr endpoint;
  };

  // Configuration (device.cpp).
  Status Apply(const DeviceConfig& cfg, const std::vector<ResolvedPeer>& peers);
  std::shared_ptr<const Routing> Snapshot() const;
  void Publish(std::shared_ptr<const Routing> routing);
  PeerPtr FindPeer(const Key& public_key) const;
  void ForgetPeerState(Peer& peer);

  // Sessions and indices (session.cpp).
  std::uint32_t NewIndex(const PeerPtr& peer, const KeypairPtr& keypair);
  void DropIndex(std::uint32_t index);
  void DropKeypair(KeypairPtr& kp);
  void ReleaseHandshakeIndex(Peer& peer);
  bool Usable(const Keypair& kp, Clock::time_point now) const;
  void InstallKeypair(const PeerPtr& peer, KeypairPtr kp);

  // Sending (send.cpp).
  void TunReader();
  void Sender();
  // Hands sealed slots to the bind, runs to one endpoint in one call;
  // `datagrams` is the caller's scratch.
  void SendSlots(std::span<PacketQueue::Slot* const> batch, std::vector<std::span<const std::uint8_t>>& datagrams);
  // Encrypts buf[16, 16+len) in place for the peer's session; the datagram's
  // length and endpoint, or 0 when the packet waits for a handshake. `now`
  // may be shared by the packets of one read.
  std::size_t SealForPeer(const PeerPtr& peer, std::span<std::uint8_t> buf, std::size_t len, EndpointPtr& ep,
                          Clock::time_point now);
  void SendPacket(const PeerPtr& peer, std::span<std::uint8_t> buf, std::size_t len);
  void SendKeepalive(const PeerPtr& peer);
  void FlushStaged(const PeerPtr& peer);
  // A first initiation goes out at most once per rekey timeout; a retry is
  // the timer's; a probe goes at once, as a first one.
  enum class Initiation { kFirst, kRetry, kProbe };
  void InitiateHandshake(const PeerPtr& peer, Initiation kind);
  void SendTo(const PeerPtr& peer, std::span<const std::uint8_t> msg, const EndpointPtr& ep);
  void NoteSent(Peer& peer, bool data, Clock::time_point now);

  // Opens the bind on `port` and starts its receivers; returns the port.
  Result<std::uint16_t> OpenBind(std::uint16_t port);
  void CloseBind();
  Status Rebind(std::uint16_t port);

  // Receiving (receive.cpp).
  void Receiver(ReceiveFunc receive);
  void ViewReceiver(ViewFunc receive);
  // Fills slots from the front with what one receive brought; returns how
  // many, or the receive's error.
  using FillSlots = std::function<Result<std::size_t>(std::span<PacketQueue::Slot*>)>;
  // Hands `fill` a batch of free slots at a time and queues what it filled
  // for the deliverer, until the device closes or a receive fails.
  void ReceiveLoop(const FillSlots& fill);
  std::size_t ReceiveBatch() const;
  void Deliverer();
  void Handshaker();
  void HandleHandshake(std::span<const std::uint8_t> msg, const EndpointPtr& from);
  // What one batch of received datagrams shares: the time, the routing,
  // and the last session looked up (a batch is mostly one session's).
  struct RxBatch {
    Clock::time_point now;
    std::shared_ptr<const Routing> routing;
    std::uint32_t index = 0;
    IndexEntry entry;  // for `index`; empty before the first lookup
    bool opened = false;  // the datagram at hand was decrypted by its receiver
    std::vector<std::span<const std::uint8_t>> to_tun;
  };
  // Decrypted packets for the adapter are added to `rx.to_tun`.
  void HandleDatagram(std::span<std::uint8_t> msg, const EndpointPtr& from, RxBatch& rx);
  void HandleTransport(std::span<std::uint8_t> msg, const EndpointPtr& from, RxBatch& rx);
  // The live session a transport message names, into rx.entry; false when
  // there is none or it is too old to accept.
  bool FindSession(std::span<const std::uint8_t> msg, RxBatch& rx);
  // Decrypts a transport message into `out` (its header copied, the
  // plaintext behind it); false when it fails.
  bool OpenTransport(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, RxBatch& rx);
  void HandleInitiation(std::span<const std::uint8_t> msg, const EndpointPtr& from);
  void HandleResponse(std::span<const std::uint8_t> msg, const EndpointPtr& from);
  void HandleCookieReply(std::span<const std::uint8_t> msg);
  bool UnderLoad();
  void NoteReceived(Peer& peer, const EndpointPtr& from, bool data, Clock::time_point now);

  Clock::time_point Now() const { return opts_.clock ? opts_.clock() : Clock::now(); }

  // Timers (timers.cpp).
  void TimerLoop();
  void TickPeer(const PeerPtr& peer, Clock::time_point now);

  std::shared_ptr<TunDevice> tun_;
  std::shared_ptr<Bind> bind_;
  // The engine's two kinds of records, told apart by the "wg" attribute.
  log::Logger verbose_;
  log::Logger errors_;
  DeviceOptions opts_;
  const Timings& t_;
  std::size_t mtu_;

  std::mutex config_mu_;  // IpcSet, IpcGet, Up and Close, one at a time
  std::uint16_t listen_port_ = 0;
  std::uint32_t fwmark_ = 0;

  std::shared_mutex identity_mu_;
  Identity identity_;
  bool have_identity_ = false;
  CookieChecker checker_;

  // Held only to copy or swap the pointer.
  mutable std::mutex routing_mu_;
  std::shared_ptr<const Routing> routing_;

  std::shared_mutex index_mu_;
  std::unordered_map<std::uint32_t, IndexEntry> index_;

  RateLimiter limiter_;
  std::atomic<std::int64_t> under_load_until_{0};

  // Up to this many packets come from one read of the adapter.
  static constexpr std::size_t kTunReadBatch = 32;
  PacketQueue queue_{128, kTransportHeaderSize + kMaxMessageSize + 32};
  PacketQueue rx_queue_{256, kMaxMessageSize};
  PacketQueue hs_queue_{1024, kInitiationSize};

  // The bind only queues what it is given: the TUN reader sends itself.
  bool direct_send_ = false;
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  std::vector<std::thread> threads_;    // timer and TUN reader
  std::vector<std::thread> receivers_;  // one per receive function of the open bind
  std::atomic<bool> rebinding_{false};
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::atomic<bool> handshake_now_{false};  // HandshakeNow asked, the timer's thread sends
};

}  // namespace caldrix::wg
