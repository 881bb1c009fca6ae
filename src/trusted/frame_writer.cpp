#include "trusted/frame_writer.hpp"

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
  thread_ = std::thread([this] { run(); });
}

FrameWriter::~FrameWriter() {
  Halt();
  Join();
}

Status FrameWriter::Enqueue(std::span<const std::span<const std::uint8_t>> datagrams) {
  std::unique_lock lock(mu_);
  roomFree_.wait(lock, [&] { return halted_ || failed_ || queue_.size() < kMaxQueued; });
  if (failed_) return Fail(*failed_);
  if (halted_) return Fail(dial::ErrNetClosed());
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

void FrameWriter::Join() {
  // A failure handler that ends the transport runs on the writer's thread.
  JoinOrHandOver(thread_);
}

void FrameWriter::run() {
  std::vector<std::uint8_t> sending;
  sending.reserve(kReserve);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      framesReady_.wait(lock, [&] { return halted_ || !queue_.empty(); });
      if (halted_) return;
      // Take everything queued; the senders go on filling the other buffer.
      sending.swap(queue_);
    }
    roomFree_.notify_all();
    auto st = conn_->WriteAll(sending);
    sending.clear();
    if (st) continue;
    {
      std::lock_guard lock(mu_);
      if (halted_) return;  // the stream was closed on purpose
      failed_ = st.error();
      queue_.clear();
    }
    roomFree_.notify_all();
    // The handler may end the owner, this writer included: run a copy and
    // touch nothing afterwards.
    const FailFunc fail = onFail_;
    fail(st.error());
    return;
  }
}

}  // namespace caldrix::trusted
