#include "trusted/tcp_bind.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "dial/net_errors.hpp"
#include "wg/messages.hpp"

namespace caldrix::trusted {

using namespace std::chrono_literals;

namespace {

// The diagnostics show this much of what the server sent instead of frames.
constexpr std::size_t kDiagnosticsLimit = 1024;
constexpr auto kDiagnosticsWait = 2s;
// A WireGuard keepalive: a transport message with nothing in it. Nobody
// answers one, so it does not count as waiting for an answer.
constexpr std::size_t kKeepaliveSize = wg::kTransportMinSize;

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

bool WantsAnswer(std::span<const std::span<const std::uint8_t>> datagrams) {
  return std::any_of(datagrams.begin(), datagrams.end(), [](std::span<const std::uint8_t> d) {
    return !(d.size() == kKeepaliveSize && d[0] == wg::kMessageTransport);
  });
}

}  // namespace

const Error& ErrRedialRefused() {
  static const Error e = Error::New("the server closed the redialled stream before sending anything");
  return e;
}

std::shared_ptr<TCPBind> NewTCPBind(std::shared_ptr<dial::TlsConn> conn) {
  return std::shared_ptr<TCPBind>(new TCPBind(std::move(conn)));
}

TCPBind::TCPBind(std::shared_ptr<dial::TlsConn> conn)
    : conn_(std::move(conn)), endpoint_(std::make_shared<tcpEndpoint>()) {
  // The writer reports through the bind but never keeps it alive; the bind
  // joins the writer before it goes.
  writer_ = std::make_unique<FrameWriter>(
      conn_, [this](const Error& err, std::uint64_t stream) { lose(stream, err); });
}

TCPBind::~TCPBind() { CloseConn(); }

Result<wg::OpenResult> TCPBind::Open(std::uint16_t) {
  // A new generation is at the same time the end of the old one's "read
  // deadline": the new receive function waits as long as it has to.
  const std::uint64_t g = gen_.fetch_add(1, std::memory_order_acq_rel) + 1;
  wg::OpenResult out;
  out.port = 0;
  out.receivers.push_back([self = shared_from_this(), g, link = std::make_shared<ReaderLink>()](
                              std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                              std::span<wg::EndpointPtr> eps) {
    return self->receive(g, *link, bufs, sizes, eps);
  });
  return out;
}

Status TCPBind::Close() {
  std::shared_ptr<dial::TlsConn> conn;
  {
    std::lock_guard lock(linkMu_);
    gen_.fetch_add(1, std::memory_order_acq_rel);
    conn = conn_;
  }
  streamReady_.notify_all();
  if (conn) conn->WakeReaders();
  return Ok();
}

void TCPBind::CloseConn() {
  (void)Close();
  writer_->Halt();
  std::shared_ptr<dial::TlsConn> conn;
  {
    std::lock_guard lock(linkMu_);
    closed_ = true;
    conn = std::move(conn_);
  }
  streamReady_.notify_all();
  // Closing the stream releases a write waiting for the socket.
  if (conn) conn->Close();
  writer_->Join();
}

Result<wg::EndpointPtr> TCPBind::ParseEndpoint(std::string_view) { return endpoint_; }

void TCPBind::SetOnDead(DeadHandler handler) {
  std::lock_guard lock(deadMu_);
  onDead_ = std::move(handler);
}

void TCPBind::EnableRedial() {
  {
    std::lock_guard lock(linkMu_);
    redial_ = true;
  }
  writer_->CarryOn();
}

Result<std::uint64_t> TCPBind::Attach(std::shared_ptr<dial::TlsConn> conn) {
  std::shared_ptr<dial::TlsConn> old;
  std::uint64_t stream = 0;
  {
    std::lock_guard lock(linkMu_);
    if (closed_) {
      conn->Close();
      return Fail(dial::ErrNetClosed());
    }
    old = std::exchange(conn_, conn);
    stream = ++stream_;
    streamSeq_.store(stream, std::memory_order_release);
    attachedAt_ = std::chrono::steady_clock::now();
    gotFrame_.store(false, std::memory_order_relaxed);
  }
  if (old) old->Close();
  writer_->Attach(std::move(conn), stream);
  streamReady_.notify_all();
  return stream;
}

bool TCPBind::Carrying(std::uint64_t stream) const {
  std::lock_guard lock(linkMu_);
  return stream == stream_ && conn_ && lost_ != stream && !closed_;
}

void TCPBind::SetOnFirstFrame(std::function<void()> handler) {
  std::lock_guard lock(linkMu_);
  onFirstFrame_ = std::move(handler);
}

void TCPBind::CheckStall(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds limit) {
  const std::uint64_t received = received_.load(std::memory_order_relaxed);
  const std::uint64_t wanting = writer_->Wanting();
  std::uint64_t stream = 0;
  {
    std::lock_guard lock(linkMu_);
    if (!conn_ || closed_) return;
    stream = stream_;
    StallProbe& p = probe_;
    if (p.stream != stream || p.received != received) {
      // A new stream, or frames came: nothing waits for an answer.
      p = StallProbe{stream, received, wanting, std::nullopt};
      return;
    }
    if (p.wanting != wanting && !p.unansweredSince) p.unansweredSince = now;
    p.wanting = wanting;
    if (!p.unansweredSince || now - *p.unansweredSince < limit) return;
  }
  lose(stream, Error::New("tcpbind: no frame from the server for " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                          " s after the engine sent one that wants an answer"),
       false);
}

TCPBind::FrameMark TCPBind::MarkFrames() const {
  std::lock_guard lock(linkMu_);
  return {stream_, received_.load(std::memory_order_relaxed)};
}

bool TCPBind::LoseIfSilentSince(const FrameMark& mark, const Error& err) {
  {
    std::lock_guard lock(linkMu_);
    if (!conn_ || closed_ || stream_ != mark.stream || received_.load(std::memory_order_relaxed) != mark.received)
      return false;
  }
  lose(mark.stream, err, false);
  return true;
}

void TCPBind::lose(std::uint64_t stream, const Error& err, bool mayBeRefusal) {
  std::shared_ptr<dial::TlsConn> lostConn;
  bool refused = false;
  {
    std::lock_guard lock(linkMu_);
    if (stream != stream_ || lost_ == stream || closed_) return;
    lost_ = stream;
    if (redial_) {
      // Readers wait for the next stream; the writer drops until then.
      lostConn = std::move(conn_);
      refused = mayBeRefusal && attachedAt_ != std::chrono::steady_clock::time_point{} &&
                !gotFrame_.load(std::memory_order_relaxed) &&
                std::chrono::steady_clock::now() - attachedAt_ < kRedialRefusalWindow;
    }
  }
  if (lostConn) {
    writer_->Detach(stream);
    lostConn->Close();
  }
  // Called under deadMu_: the stall and sleep checks report from the
  // background loop, which the owner's teardown does not join; once
  // SetOnDead(nullptr) has returned, no report reaches the owner.
  std::lock_guard lock(deadMu_);
  if (!onDead_) return;
  onDead_(refused ? Error::WithCause("tcpbind: " + ErrRedialRefused().Text() + " (" + err.Text() + ")",
                                     ErrRedialRefused())
                  : err);
}

void TCPBind::noteFrameReceived() {
  if (!gotFrame_.load(std::memory_order_relaxed) && !gotFrame_.exchange(true, std::memory_order_relaxed)) {
    std::function<void()> handler;
    {
      std::lock_guard lock(linkMu_);
      if (attachedAt_ != std::chrono::steady_clock::time_point{}) handler = onFirstFrame_;
    }
    if (handler) handler();
  }
  // One reader at a time: no read-modify-write needed.
  received_.store(received_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool TCPBind::awaitStream(std::uint64_t g, ReaderLink& link) {
  std::unique_lock lock(linkMu_);
  streamReady_.wait(lock, [&] { return gen_.load(std::memory_order_acquire) != g || closed_ || conn_; });
  if (gen_.load(std::memory_order_acquire) != g || !conn_) return false;
  link.conn = conn_;
  link.stream = stream_;
  return true;
}

Result<std::size_t> TCPBind::receive(std::uint64_t g, ReaderLink& link, std::span<std::span<std::uint8_t>> bufs,
                                     std::span<std::size_t> sizes, std::span<wg::EndpointPtr> eps) {
  const std::size_t room = std::min({bufs.size(), sizes.size(), eps.size()});
  if (room == 0) return 0;
  for (;;) {
    if (gen_.load(std::memory_order_acquire) != g) return Fail(dial::ErrNetClosed());
    if (!link.conn || link.stream != streamSeq_.load(std::memory_order_acquire)) {
      if (!awaitStream(g, link)) return Fail(dial::ErrNetClosed());
      link.staged.Clear();  // bytes of the old stream
    }
    auto got = takeFrames(g, link, bufs.first(room), sizes);
    if (got && *got > 0) {
      for (std::size_t i = 0; i < *got; ++i) eps[i] = endpoint_;
      return *got;
    }
    if (got) {
      // No whole frame at hand: one read brings all the stream has decrypted.
      const dial::ReadGuard guard{&gen_, g};
      auto n = link.conn->ReadSome(link.staged.Room(), guard);
      if (n) {
        link.staged.Filled(*n);
        continue;
      }
      got = Fail(n.error());
    }
    // A reader released by Close (or by a newer Open) ends quietly.
    if (gen_.load(std::memory_order_acquire) != g) return Fail(dial::ErrNetClosed());
    lose(link.stream, got.error());
    bool redial = false;
    {
      std::lock_guard lock(linkMu_);
      redial = redial_ && !closed_;
    }
    if (!redial) return Fail(got.error());
    // The owner brings the next stream, or closes.
    link.conn.reset();
  }
}

Result<std::size_t> TCPBind::takeFrames(std::uint64_t g, ReaderLink& link, std::span<std::span<std::uint8_t>> bufs,
                                        std::span<std::size_t> sizes) {
  StagedBytes& st = link.staged;
  std::size_t got = 0;
  while (got < bufs.size() && st.Size() >= kFrameHeader) {
    const std::uint32_t n = BigEndian32(st.Data());
    if (n == 0 || n > std::min(bufs[got].size(), kMaxFrame)) {
      // Frames before a bad one still go; the next call reports it.
      if (got > 0) break;
      Drained d = drainForDiagnostics(*link.conn, std::string(reinterpret_cast<const char*>(st.Data()), st.Size()),
                                      dial::ReadGuard{&gen_, g});
      std::string text = "tcpbind: invalid packet size " + std::to_string(n) + " (buf cap " +
                         std::to_string(bufs[got].size()) + "), server payload: " + text::Quote(d.bytes);
      if (d.truncated) text += " [truncated]";
      return Fail(std::move(text));
    }
    if (st.Size() < kFrameHeader + n) break;
    std::memcpy(bufs[got].data(), st.Data() + kFrameHeader, n);
    sizes[got++] = n;
    st.Consume(kFrameHeader + n);
    noteFrameReceived();
  }
  if (got == 0) st.Compact();
  return got;
}

TCPBind::Drained TCPBind::drainForDiagnostics(dial::TlsConn& conn, std::string first,
                                              const dial::ReadGuard& stop) {
  Drained out{std::move(first), false};
  dial::ReadGuard guard = stop;
  guard.deadline = std::chrono::steady_clock::now() + kDiagnosticsWait;
  std::uint8_t chunk[kDiagnosticsLimit + 1];
  while (out.bytes.size() <= kDiagnosticsLimit) {
    const std::size_t want = kDiagnosticsLimit + 1 - out.bytes.size();
    auto n = conn.ReadSome(std::span(chunk, want), guard);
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
  return writer_->Enqueue(datagrams, WantsAnswer(datagrams));
}

}  // namespace caldrix::trusted
