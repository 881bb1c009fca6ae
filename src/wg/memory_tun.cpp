/*
 * Backs the engine's TUN with two in-memory packet queues under one mutex and one condition
 * variable: Inject feeds the queue that Read drains, and Write fills the queue that Take drains.
 * At max_queued packets Inject blocks while Write drops the packet. Close wakes all waiters, so a
 * blocked Read or Inject returns a failure.
 */
#include "wg/memory_tun.hpp"

#include <cstring>

namespace caldrix::wg {

Result<std::size_t> MemoryTun::Read(std::span<std::uint8_t> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !to_engine_.empty(); });
  if (closed_) return Fail("memory tun: closed");
  auto packet = std::move(to_engine_.front());
  to_engine_.pop_front();
  lock.unlock();
  // Freeing a place can unblock an Inject waiting on a full queue, so waiters are woken once the
  // lock is released.
  cv_.notify_all();
  if (packet.size() > buf.size()) return Fail("memory tun: packet larger than the buffer");
  std::memcpy(buf.data(), packet.data(), packet.size());
  return packet.size();
}

Status MemoryTun::Write(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("memory tun: closed");
    // A slow reader loses packets, as an interface would.
    if (from_engine_.size() >= max_queued_) return Ok();
    from_engine_.emplace_back(packet.begin(), packet.end());
  }
  cv_.notify_all();
  return Ok();
}

void MemoryTun::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool MemoryTun::Inject(std::vector<std::uint8_t> packet) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || to_engine_.size() < max_queued_; });
    if (closed_) return false;
    to_engine_.push_back(std::move(packet));
  }
  cv_.notify_all();
  return true;
}

std::optional<std::vector<std::uint8_t>> MemoryTun::Take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !from_engine_.empty(); })) return std::nullopt;
  auto packet = std::move(from_engine_.front());
  from_engine_.pop_front();
  return packet;
}

}  // namespace caldrix::wg
