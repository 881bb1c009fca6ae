#include "trusted/frame_writer.hpp"

#include "core/thread_name.hpp"
#include "core/thread_reaper.hpp"
#include "dial/net_errors.hpp"

namespace caldrix::trusted {

namespace {

// Room kept ready in each of the two buffers, so steady traffic never
// allocates.
constexpr std::size_t kReserve = 512 * 1024;
// Above this much queued data senders wait: a stalled stream holds up the
// engine instead of growing memory.
constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;

}  // namespace

FrameWriter::FrameWriter(std::shared_ptr<dial::TlsConn> conn, FailFunc onFail)
    : conn_(std::move(conn)), onFail_(std::move(onFail)) {
  queue_.reserve(kReserve);
  thread_ = std::thread([this] {
    NameThisThread("tls-write");
    run();
  });
}

FrameWriter::~FrameWriter() {
  Halt();
  Join();
}

Status FrameWriter::Enqueue(std::span<const std::span<const std::uint8_t>> datagrams, bool wantsAnswer) {
  std::unique_lock lock(mu_);
  if (wantsAnswer) ++wanting_;
  roomFree_.wait(lock, [&] { return halted_ || failed_ || !conn_ || queue_.size() < kMaxQueued; });
  if (failed_) return Fail(*failed_);
  if (halted_) return Fail(dial::ErrNetClosed());
  if (!conn_) {
    // No stream takes them: the inner connections retransmit.
    dropped_ += datagrams.size();
    return Ok();
  }
  const bool wasEmpty = queue_.empty();
  for (const auto& datagram : datagrams) {
    const auto n = static_cast<std::uint32_t>(datagram.size());
    const std::uint8_t header[kFrameHeader] = {
        static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    queue_.insert(queue_.end(), header, header + kFrameHeader);
    queue_.insert(queue_.end(), datagram.begin(), datagram.end());
  }
  lock.unlock();
  // The writer only sleeps on an empty queue.
  if (wasEmpty && !datagrams.empty()) framesReady_.notify_one();
  return Ok();
}

void FrameWriter::Halt() {
  {
    std::lock_guard lock(mu_);
    halted_ = true;
    queue_.clear();
  }
  framesReady_.notify_all();
  roomFree_.notify_all();
}

void FrameWriter::CarryOn() {
  std::lock_guard lock(mu_);
  carryOn_ = true;
}

void FrameWriter::Detach(std::uint64_t stream) {
  {
    std::lock_guard lock(mu_);
    if (stream != stream_) return;
    conn_.reset();
    queue_.clear();
  }
  roomFree_.notify_all();
}

void FrameWriter::Attach(std::shared_ptr<dial::TlsConn> conn, std::uint64_t stream) {
  {
    std::lock_guard lock(mu_);
    conn_ = std::move(conn);
    stream_ = stream;
    failed_.reset();
  }
  framesReady_.notify_one();
}

std::uint64_t FrameWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t FrameWriter::Wanting() const {
  std::lock_guard lock(mu_);
  return wanting_;
}

void FrameWriter::Join() {
  // A failure handler that ends the transport runs on the writer's thread.
  JoinOrHandOver(thread_);
}

void FrameWriter::run() {
  std::vector<std::uint8_t> sending;
  sending.reserve(kReserve);
  for (;;) {
    std::shared_ptr<dial::TlsConn> conn;
    std::uint64_t stream = 0;
    {
      std::unique_lock lock(mu_);
      framesReady_.wait(lock, [&] { return halted_ || (conn_ && !queue_.empty()); });
      if (halted_) return;
      // Take everything queued; the senders go on filling the other buffer.
      sending.swap(queue_);
      conn = conn_;
      stream = stream_;
    }
    roomFree_.notify_all();
    auto st = conn->WriteAll(sending);
    sending.clear();
    if (st) continue;
    bool carryOn = false;
    {
      std::lock_guard lock(mu_);
      if (halted_) return;  // the stream was closed on purpose
      if (stream != stream_ || !conn_) continue;  // a stream already let go of
      carryOn = carryOn_;
      if (!carryOn) failed_ = st.error();
      conn_.reset();
      queue_.clear();
    }
    roomFree_.notify_all();
    // Without carrying on the handler may end the owner, this writer
    // included: run a copy and touch nothing afterwards.
    const FailFunc fail = onFail_;
    fail(st.error(), stream);
    if (!carryOn) return;
  }
}

}  // namespace caldrix::trusted
