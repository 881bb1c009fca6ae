#include "trusted/tcp_bind.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "dial/net_errors.hpp"

namespace caldrix::trusted {

using namespace std::chrono_literals;

namespace {

// The diagnostics show this much of what the server sent instead of frames.
constexpr std::size_t kDiagnosticsLimit = 1024;
constexpr auto kDiagnosticsWait = 2s;

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

std::shared_ptr<TCPBind> NewTCPBind(std::shared_ptr<dial::TlsConn> conn) {
  return std::shared_ptr<TCPBind>(new TCPBind(std::move(conn)));
}

TCPBind::TCPBind(std::shared_ptr<dial::TlsConn> conn)
    : conn_(std::move(conn)), endpoint_(std::make_shared<tcpEndpoint>()) {
  // The writer reports through the bind but never keeps it alive; the bind
  // joins the writer before it goes.
  writer_ = std::make_unique<FrameWriter>(conn_, [this](const Error& err) { reportDead(err); });
}

TCPBind::~TCPBind() { CloseConn(); }

Result<wg::OpenResult> TCPBind::Open(std::uint16_t) {
  // A new generation is at the same time the end of the old one's "read
  // deadline": the new receive function waits as long as it has to.
  const std::uint64_t g = gen_.fetch_add(1, std::memory_order_acq_rel) + 1;
  wg::OpenResult out;
  out.port = 0;
  out.receivers.push_back([self = shared_from_this(), g](std::span<std::span<std::uint8_t>> bufs,
                                                         std::span<std::size_t> sizes,
                                                         std::span<wg::EndpointPtr> eps) {
    return self->receive(g, bufs, sizes, eps);
  });
  return out;
}

Status TCPBind::Close() {
  gen_.fetch_add(1, std::memory_order_acq_rel);
  conn_->WakeReaders();
  return Ok();
}

void TCPBind::CloseConn() {
  (void)Close();
  writer_->Halt();
  // Closing the stream releases a write waiting for the socket.
  conn_->Close();
  writer_->Join();
}

Result<wg::EndpointPtr> TCPBind::ParseEndpoint(std::string_view) { return endpoint_; }

void TCPBind::SetOnDead(DeadHandler handler) {
  std::lock_guard lock(deadMu_);
  onDead_ = std::move(handler);
}

void TCPBind::reportDead(const Error& err) {
  DeadHandler handler;
  {
    std::lock_guard lock(deadMu_);
    handler = onDead_;
  }
  if (!handler) return;
  deadOnce_.Do([&] { handler(err); });
}

Error TCPBind::readFailed(std::uint64_t g, const Error& err) {
  // A reader released by Close (or by a newer Open) ends quietly.
  if (gen_.load(std::memory_order_acquire) != g) return dial::ErrNetClosed();
  reportDead(err);
  return err;
}

Result<std::size_t> TCPBind::receive(std::uint64_t g, std::span<std::span<std::uint8_t>> bufs,
                                     std::span<std::size_t> sizes,
                                     std::span<wg::EndpointPtr> eps) {
  if (gen_.load(std::memory_order_acquire) != g) return Fail(dial::ErrNetClosed());
  if (bufs.empty() || sizes.empty() || eps.empty()) return 0;
  const dial::ReadGuard guard{&gen_, g};
  std::uint8_t header[kFrameHeader];
  if (auto r = conn_->ReadFull(header, guard); !r) return Fail(readFailed(g, r.error()));
  const std::uint32_t n = BigEndian32(header);
  const std::span<std::uint8_t> buf = bufs[0];
  if (n == 0 || n > buf.size()) {
    Drained d = drainForDiagnostics(std::string(reinterpret_cast<const char*>(header), 4), guard);
    std::string text = "tcpbind: invalid packet size " + std::to_string(n) + " (buf cap " +
                       std::to_string(buf.size()) + "), server payload: " + text::Quote(d.bytes);
    if (d.truncated) text += " [truncated]";
    Error err = Error::New(std::move(text));
    reportDead(err);
    return Fail(err);
  }
  if (auto r = conn_->ReadFull(buf.first(n), guard); !r) return Fail(readFailed(g, r.error()));
  sizes[0] = n;
  eps[0] = endpoint_;
  return 1;
}

TCPBind::Drained TCPBind::drainForDiagnostics(std::string first, const dial::ReadGuard& stop) {
  Drained out{std::move(first), false};
  dial::ReadGuard guard = stop;
  guard.deadline = std::chrono::steady_clock::now() + kDiagnosticsWait;
  std::uint8_t chunk[kDiagnosticsLimit + 1];
  while (out.bytes.size() <= kDiagnosticsLimit) {
    const std::size_t want = kDiagnosticsLimit + 1 - out.bytes.size();
    auto n = conn_->ReadSome(std::span(chunk, want), guard);
    if (!n) break;
    out.bytes.append(reinterpret_cast<const char*>(chunk), *n);
  }
  if (out.bytes.size() > kDiagnosticsLimit) {
    out.bytes.resize(kDiagnosticsLimit);
    out.truncated = true;
  }
  return out;
}

Status TCPBind::Send(std::span<const std::span<const std::uint8_t>> datagrams,
                     const wg::EndpointPtr&) {
  return writer_->Enqueue(datagrams);
}

}  // namespace caldrix::trusted
