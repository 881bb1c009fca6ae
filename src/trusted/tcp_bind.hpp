#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/done.hpp"
#include "trusted/frame_writer.hpp"
#include "trusted/staged_bytes.hpp"
#include "dial/tls_conn.hpp"
#include "wg/bind.hpp"

namespace caldrix::trusted {

// The one peer of a framed stream: the stream itself decides where datagrams
// go, so every question gets a fixed answer.
class tcpEndpoint final : public wg::Endpoint {
 public:
  void ClearSrc() override {}
  std::string SrcToString() const override { return "tcp"; }
  std::string DstToString() const override { return "tcp"; }
  std::vector<std::uint8_t> DstToBytes() const override { return {}; }
  std::string DstIP() const override { return {}; }
  std::string SrcIP() const override { return {}; }
};

// In the cause chain of a lost stream that was a redial the server closed
// before sending anything: it does not take the session back.
const Error& ErrRedialRefused();

// A redialled stream that ends this soon after it was taken, before any
// frame came, was refused.
inline constexpr std::chrono::seconds kRedialRefusalWindow{5};

// The engine's transport over one TLS stream: every datagram travels as a
// frame of a 4-byte big-endian length and the datagram. Frames are written
// by a thread of the bind's own (FrameWriter), so a write error reaches the
// owner through the death report and later Sends, not the Send that queued
// the frame. The first failure of a stream is reported once to the owner
// (SetOnDead). By default that ends the bind: its owner tears the connection
// down. A bind that redials (EnableRedial) instead keeps the engine's
// receivers waiting and drops what the engine sends until the owner hands
// it the next stream (Attach).
class TCPBind final : public wg::Bind, public std::enable_shared_from_this<TCPBind> {
 public:
  using DeadHandler = std::function<void(const Error&)>;
  // Collected server bytes for the invalid-length text.
  struct Drained {
    std::string bytes;
    bool truncated = false;
  };

  // Frames one receive call hands over at most, and datagrams the engine
  // gives Send at once.
  static constexpr int kBatch = 32;
  // The largest frame a stream may carry: the engine's own bound on a
  // datagram. A longer one is a bad length, whatever room the engine gives.
  static constexpr std::size_t kMaxFrame = 65535;

  // Ignores the port; one receive function bound to a new generation.
  Result<wg::OpenResult> Open(std::uint16_t port) override;
  // Releases every receive function of the current generation at once; the
  // stream stays open for a later Open.
  Status Close() override;
  // Close, then ends the stream; no stream is taken afterwards.
  void CloseConn();
  Status Send(std::span<const std::span<const std::uint8_t>> datagrams,
              const wg::EndpointPtr& ep) override;
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override;
  int BatchSize() const override { return kBatch; }
  bool QueuesSends() const override { return true; }
  Status SetMark(std::uint32_t) override { return Ok(); }

  // Set by the owner before the engine runs; setting nullptr waits for a
  // report in progress, so none reaches the owner afterwards.
  void SetOnDead(DeadHandler handler);
  // Set by the owner before the engine runs: a lost stream is followed by
  // Attach (or CloseConn), not by the end of the bind.
  void EnableRedial();
  // The stream to carry on with after a loss (its session header already
  // sent); its number. Fails, closing `conn`, once CloseConn ran.
  Result<std::uint64_t> Attach(std::shared_ptr<dial::TlsConn> conn);
  // Whether stream number `stream` still carries the frames.
  bool Carrying(std::uint64_t stream) const;
  // Runs on the reader's thread when the first frame of an attached stream
  // arrives; it must return at once.
  void SetOnFirstFrame(std::function<void()> handler);
  // Reports the current stream lost when, between calls, the engine sent
  // something that wants an answer and no frame came for `limit` since the
  // call that first saw it. Called now and then by one caller; the
  // datagram paths only count.
  void CheckStall(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds limit);
  // Where the current stream stands, to ask later whether a frame came.
  struct FrameMark {
    std::uint64_t stream = 0;
    std::uint64_t received = 0;
  };
  FrameMark MarkFrames() const;
  // Reports the stream of `mark` lost when it still carries the frames and
  // brought none since the mark; whether it did.
  bool LoseIfSilentSince(const FrameMark& mark, const Error& err);
  // Datagrams dropped while no stream carried them.
  std::uint64_t Dropped() const { return writer_->Dropped(); }
  // What the server sent after `first` (the bad length bytes), up to 1024
  // bytes in all, waiting at most 2 s for more.
  Drained drainForDiagnostics(dial::TlsConn& conn, std::string first, const dial::ReadGuard& stop);

 private:
  friend std::shared_ptr<TCPBind> NewTCPBind(std::shared_ptr<dial::TlsConn> conn);
  explicit TCPBind(std::shared_ptr<dial::TlsConn> conn);
 public:
  // Ends the stream (the bind owns it).
  ~TCPBind() override;

 private:
  // The stream a receive function reads, kept by it between calls.
  static constexpr std::size_t kStaged = 2 * (kFrameHeader + kMaxFrame);
  struct ReaderLink {
    std::shared_ptr<dial::TlsConn> conn;
    std::uint64_t stream = 0;
    StagedBytes staged{kStaged};  // read from `conn`, not yet handed out (room for two frames)
  };

  Result<std::size_t> receive(std::uint64_t g, ReaderLink& link, std::span<std::span<std::uint8_t>> bufs,
                              std::span<std::size_t> sizes, std::span<wg::EndpointPtr> eps);
  // Moves the whole frames staged, up to one per buffer, into `bufs`; 0
  // when none is whole yet. Fails on a frame that cannot be one.
  Result<std::size_t> takeFrames(std::uint64_t g, ReaderLink& link, std::span<std::span<std::uint8_t>> bufs,
                                 std::span<std::size_t> sizes);
  // Waits for a stream to read (only while a redial is under way); false
  // once generation `g` was closed.
  bool awaitStream(std::uint64_t g, ReaderLink& link);
  // The first failure of stream number `stream` goes to the owner; an end
  // of the stream (not a stall) may be a refusal of a redial.
  void lose(std::uint64_t stream, const Error& err, bool mayBeRefusal = true);
  void noteFrameReceived();

  std::unique_ptr<FrameWriter> writer_;
  std::atomic<std::uint64_t> gen_{0};
  std::mutex deadMu_;   // held while the handler runs
  DeadHandler onDead_;  // under deadMu_
  std::function<void()> onFirstFrame_;  // under linkMu_

  mutable std::mutex linkMu_;
  std::condition_variable streamReady_;
  std::shared_ptr<dial::TlsConn> conn_;  // null while a lost stream waits for the next one
  std::uint64_t stream_ = 1;             // number of conn_
  std::atomic<std::uint64_t> streamSeq_{1};  // stream_, for readers to check without the lock
  std::uint64_t lost_ = 0;               // the last stream reported lost
  bool redial_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point attachedAt_{};  // zero: the first stream
  std::atomic<bool> gotFrame_{false};  // on the current stream
  // Frames received (by the one reader at a time) and sent datagrams that
  // want an answer (counted under the writer's lock), for CheckStall.
  std::atomic<std::uint64_t> received_{0};
  // What CheckStall saw last, under linkMu_.
  struct StallProbe {
    std::uint64_t stream = 0;
    std::uint64_t received = 0;
    std::uint64_t wanting = 0;
    std::optional<std::chrono::steady_clock::time_point> unansweredSince;
  } probe_;
  wg::EndpointPtr endpoint_;
};

// A bind over a connected stream; it owns the stream from now on.
std::shared_ptr<TCPBind> NewTCPBind(std::shared_ptr<dial::TlsConn> conn);

}  // namespace caldrix::trusted
