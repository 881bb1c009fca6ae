#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/done.hpp"
#include "trusted/frame_writer.hpp"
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

// The engine's transport over one TLS stream: every datagram travels as a
// frame of a 4-byte big-endian length and the datagram. Frames are written
// by a thread of the bind's own (FrameWriter), so a write error reaches the
// owner through the death report and later Sends, not the Send that queued
// the frame. The first failure
// of the stream is reported once to the owner (SetOnDead), which tears the
// connection down; the bind itself is never repaired.
class TCPBind final : public wg::Bind, public std::enable_shared_from_this<TCPBind> {
 public:
  using DeadHandler = std::function<void(const Error&)>;
  // Collected server bytes for the invalid-length text.
  struct Drained {
    std::string bytes;
    bool truncated = false;
  };

  // Ignores the port; one receive function bound to a new generation.
  Result<wg::OpenResult> Open(std::uint16_t port) override;
  // Releases every receive function of the current generation at once; the
  // stream stays open for a later Open.
  Status Close() override;
  // Close, then ends the stream.
  void CloseConn();
  Status Send(std::span<const std::span<const std::uint8_t>> datagrams,
              const wg::EndpointPtr& ep) override;
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override;
  int BatchSize() const override { return 1; }
  Status SetMark(std::uint32_t) override { return Ok(); }

  // Set by the owner before the engine runs.
  void SetOnDead(DeadHandler handler);
  // Runs the handler at most once over the bind's life.
  void reportDead(const Error& err);
  // What the server sent after `first` (the bad length bytes), up to 1024
  // bytes in all, waiting at most 2 s for more.
  Drained drainForDiagnostics(std::string first, const dial::ReadGuard& stop);

 private:
  friend std::shared_ptr<TCPBind> NewTCPBind(std::shared_ptr<dial::TlsConn> conn);
  explicit TCPBind(std::shared_ptr<dial::TlsConn> conn);
 public:
  // Ends the stream (the bind owns it).
  ~TCPBind() override;

 private:
  Result<std::size_t> receive(std::uint64_t g, std::span<std::span<std::uint8_t>> bufs,
                              std::span<std::size_t> sizes, std::span<wg::EndpointPtr> eps);
  Error readFailed(std::uint64_t g, const Error& err);

  std::shared_ptr<dial::TlsConn> conn_;
  std::unique_ptr<FrameWriter> writer_;
  std::atomic<std::uint64_t> gen_{0};
  std::mutex deadMu_;
  DeadHandler onDead_;
  Once deadOnce_;
  wg::EndpointPtr endpoint_;
};

// A bind over a connected stream; it owns the stream from now on.
std::shared_ptr<TCPBind> NewTCPBind(std::shared_ptr<dial::TlsConn> conn);

}  // namespace caldrix::trusted
