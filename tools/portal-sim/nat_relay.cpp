#include "nat_relay.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "core/udp_offload.hpp"
#include "udp_batch.hpp"

namespace caldrix::portalsim {
namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Streams after this many for one key are refused: a client that redials
// without end cannot grow the simulator.
constexpr int kMaxStreamsPerKey = 64;
// A stalled stream is let go after this long unless a newer stream of its
// key ends it first.
constexpr auto kStallHold = std::chrono::minutes(2);

}  // namespace

// One stream of a key while it relays.
struct NatRelays::Stream {
  Stream(TlsStream& t, SessionRecord& r, std::optional<StreamCut> c)
      : tls(t), rec(r), cut(std::move(c)), hold(t.get_executor()) {}

  // Ends the stream's relay: both pumps see their stream closed.
  void Close() {
    boost::system::error_code ignored;
    tls.lowest_layer().close(ignored);
    hold.cancel();
  }

  // Applies the stream's cut once its bytes reached the mark; true when the
  // pump must stop.
  asio::awaitable<bool> CutDue() {
    if (stalled) {
      co_await hold.async_wait(kAwaitTuple);
      co_return true;
    }
    if (!cut || rec.toUpstream + rec.fromUpstream < cut->afterBytes) co_return false;
    const StreamCut c = *cut;
    cut.reset();
    rec.Ended("cut: " + c.how);
    if (c.how == "stall") {
      // Neither read nor written from now on, and not closed.
      stalled = true;
      hold.expires_after(kStallHold);
      co_await hold.async_wait(kAwaitTuple);
      co_return true;
    }
    if (c.how == "reset") {
      // No linger: the close sends a reset instead of a FIN.
      const ::linger now{1, 0};
      ::setsockopt(tls.lowest_layer().native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    Close();
    co_return true;
  }

  TlsStream& tls;
  SessionRecord& rec;
  std::optional<StreamCut> cut;
  bool stalled = false;
  asio::steady_timer hold;
};

struct NatRelays::Peer {
  std::optional<udp::socket> sock;
  int streams = 0;
  Stream* current = nullptr;  // the stream datagrams from the upstream go to
};

namespace {

using Stream = NatRelays::Stream;
using Peer = NatRelays::Peer;

// Frames are cut from large reads and leave in batches, many datagrams per
// system call.
asio::awaitable<void> FramesToDatagrams(Stream& s, udp::socket& sock, std::uint64_t& datagrams) {
  SessionRecord& rec = s.rec;
  std::vector<unsigned char> buf(kRelayBuffer);  // always holds a whole frame
  std::size_t have = 0;
  std::vector<std::span<const std::uint8_t>> batch;
  Sender how;
  for (;;) {
    auto [rerr, got] = co_await s.tls.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kAwaitTuple);
    if (rerr) {
      if (have > 0) {
        rec.Ended(Describe(rerr, "client closed inside a frame"));
      } else {
        rec.Ended(rerr == asio::error::operation_aborted ? "closed" : Describe(rerr, "client closed"));
      }
      break;
    }
    // A stream the other direction stalled forwards nothing more.
    if (co_await s.CutDue()) break;
    have += got;
    std::size_t pos = 0;
    bool bad = false;
    batch.clear();
    while (have - pos >= 4) {
      const unsigned char* h = buf.data() + pos;
      const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                              (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
      if (n == 0 || n > kMaxDatagram) {
        rec.Ended("bad frame length " + std::to_string(n));
        bad = true;
        break;
      }
      if (have - pos - 4 < n) break;
      batch.emplace_back(h + 4, n);
      pos += 4 + n;
    }
    // The frames before a bad one still go out.
    std::span<const std::span<const std::uint8_t>> rest = batch;
    while (!rest.empty()) {
      boost::system::error_code serr;
      const std::size_t sent = SendWaiting(sock.native_handle(), rest, how, serr);
      for (const auto& d : rest.first(sent)) rec.toUpstream += d.size();
      datagrams += sent;
      rest = rest.subspan(sent);
      if (serr == asio::error::would_block) {
        auto [werr] = co_await sock.async_wait(udp::socket::wait_write, kAwaitTuple);
        if (werr) serr = werr;
        else continue;
      }
      if (serr) {
        rec.Ended("upstream: " + serr.message());
        bad = true;
        break;
      }
    }
    if (bad || co_await s.CutDue()) break;
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
  s.Close();
}

// Datagrams waiting together leave framed side by side in one TLS write.
asio::awaitable<void> DatagramsToFrames(Peer& peer, Stream& s, std::uint64_t& datagrams) {
  udp::socket& sock = *peer.sock;
  SessionRecord& rec = s.rec;
  constexpr std::size_t kSlots = 16;
  const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[kSlots * kMaxDatagram]);
  std::array<std::span<std::uint8_t>, kSlots> slots;
  for (std::size_t i = 0; i < kSlots; ++i) slots[i] = {storage.get() + i * kMaxDatagram, kMaxDatagram};
  std::array<std::size_t, kSlots> sizes{};
  std::array<std::size_t, kSlots> segments{};
  std::vector<unsigned char> out;
  out.reserve(kRelayBuffer);
  for (;;) {
    auto [werr] = co_await sock.async_wait(udp::socket::wait_read, kAwaitTuple);
    // A newer stream of the key reads them now; a stalled one reads nothing.
    if (peer.current != &s || co_await s.CutDue()) break;
    boost::system::error_code rerr = werr;
    std::size_t got = 0;
    if (!rerr) got = ReceiveWaiting(sock.native_handle(), slots, sizes, segments, rerr);
    if (rerr == asio::error::connection_refused) continue;
    if (rerr) {
      rec.Ended(rerr == asio::error::operation_aborted ? "closed" : "upstream: " + rerr.message());
      break;
    }
    out.clear();
    std::uint64_t bytes = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < got; ++i) {
      // A merged run is cut back into its datagrams, each its own frame.
      udp_offload::ForEachDatagram(sizes[i], segments[i], [&](std::size_t at, std::size_t size) {
        const auto n = static_cast<std::uint32_t>(size);
        const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                      static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), slots[i].data() + at, slots[i].data() + at + n);
        bytes += n;
        ++count;
      });
    }
    if (out.empty()) continue;
    auto [terr, written] = co_await asio::async_write(s.tls, asio::buffer(out), kAwaitTuple);
    if (terr) {
      rec.Ended(terr == asio::error::operation_aborted ? "closed" : Describe(terr, "client closed"));
      break;
    }
    rec.fromUpstream += bytes;
    datagrams += count;
    if (co_await s.CutDue()) break;
  }
  s.Close();
}

}  // namespace

NatRelays::NatRelays() = default;
NatRelays::~NatRelays() = default;

asio::awaitable<void> NatRelays::Relay(TlsStream& tls, const TunnelRoute& route, SessionRecord& rec) {
  auto& slot = peers_[route.key];
  if (!slot) slot = std::make_shared<Peer>();
  const std::shared_ptr<Peer> peer = slot;
  if (peer->streams <= kMaxStreamsPerKey) ++peer->streams;
  const int n = peer->streams;
  rec.line["stream"] = n;
  if (n > 1 && route.refuseRedial) {
    rec.Ended("redial refused");
    co_return;
  }
  if (n > kMaxStreamsPerKey) {
    rec.Ended("too many streams for this key");
    co_return;
  }
  if (!peer->sock) {
    auto sock = co_await ConnectUpstream<udp>(route, rec);
    if (!sock) co_return;
    // Another stream of the key may have connected meanwhile.
    if (!peer->sock) {
      peer->sock = std::move(*sock);
      PrepareUpstream(peer->sock->native_handle());
    }
  }
  std::optional<StreamCut> cut;
  if (static_cast<std::size_t>(n) <= route.cuts.size()) cut = route.cuts[static_cast<std::size_t>(n) - 1];
  Stream s(tls, rec, cut);
  if (peer->current != nullptr) {
    peer->current->rec.Ended("replaced by a newer stream");
    peer->current->Close();
  }
  peer->current = &s;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  if (!co_await s.CutDue()) {
    co_await (FramesToDatagrams(s, *peer->sock, sent) || DatagramsToFrames(*peer, s, received));
  }
  if (peer->current == &s) peer->current = nullptr;
  rec.line["datagramsToUpstream"] = sent;
  rec.line["datagramsFromUpstream"] = received;
}

}  // namespace caldrix::portalsim
