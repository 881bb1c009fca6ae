/*
 * A fixed pool of packet buffers passed between threads under one mutex, where each slot is in
 * free_, in filled_ or held by a caller. Producers take a free slot with Acquire or TryAcquire,
 * fill it, and hand it on with Push or PushAll. The consumer's TakeAll moves out every filled slot
 * at once, and Release later returns them to free_ after dropping their endpoint and peer
 * references. Close wakes both waits, so Acquire then yields nullptr and TakeAll false.
 */
#include "wg/packet_queue.hpp"

namespace caldrix::wg {

PacketQueue::PacketQueue(std::size_t slots, std::size_t slot_size) : storage_(slots) {
  for (auto& s : storage_) {
    // Buffers are allocated once here and storage_ is never resized afterwards, so the Slot
    // pointers kept in free_ and filled_ stay valid.
    s.data.reset(new std::uint8_t[slot_size]);
    s.capacity = slot_size;
    free_.push_back(&s);
  }
  filled_.reserve(slots);
}

PacketQueue::Slot* PacketQueue::Acquire() {
  std::unique_lock lock(mu_);
  free_cv_.wait(lock, [&] { return closed_ || !free_.empty(); });
  if (closed_) return nullptr;
  Slot* s = free_.back();
  free_.pop_back();
  return s;
}

PacketQueue::Slot* PacketQueue::TryAcquire() {
  std::lock_guard lock(mu_);
  if (closed_ || free_.empty()) return nullptr;
  Slot* s = free_.back();
  free_.pop_back();
  return s;
}

void PacketQueue::Abandon(Slot* slot) {
  slot->ep.reset();
  slot->peer.reset();
  std::lock_guard lock(mu_);
  free_.push_back(slot);
  free_cv_.notify_one();
}

void PacketQueue::Push(Slot* slot) { PushAll(std::span(&slot, 1)); }

void PacketQueue::PushAll(std::span<Slot* const> slots) {
  if (slots.empty()) return;
  bool wake;
  {
    std::lock_guard lock(mu_);
    wake = filled_.empty();  // the taker only sleeps on an empty queue
    filled_.insert(filled_.end(), slots.begin(), slots.end());
  }
  if (wake) filled_cv_.notify_one();
}

bool PacketQueue::TakeAll(std::vector<Slot*>& out) {
  std::unique_lock lock(mu_);
  filled_cv_.wait(lock, [&] { return closed_ || !filled_.empty(); });
  if (closed_) return false;
  out.swap(filled_);
  filled_.clear();
  // After the swap, filled_ holds the caller's old vector, which may be small; reserving room for
  // every slot keeps later pushes from allocating under the lock.
  if (filled_.capacity() < storage_.size()) filled_.reserve(storage_.size());
  return true;
}

void PacketQueue::Release(std::vector<Slot*>& slots) {
  for (Slot* s : slots) {
    s->ep.reset();
    s->peer.reset();
  }
  {
    std::lock_guard lock(mu_);
    free_.insert(free_.end(), slots.begin(), slots.end());
  }
  slots.clear();
  // Many slots may come back at once, so every blocked Acquire is woken rather than one.
  free_cv_.notify_all();
}

void PacketQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // What was queued is dropped; its references go now.
    for (Slot* s : filled_) {
      s->ep.reset();
      s->peer.reset();
    }
    filled_.clear();
  }
  free_cv_.notify_all();
  filled_cv_.notify_all();
}

}  // namespace caldrix::wg
