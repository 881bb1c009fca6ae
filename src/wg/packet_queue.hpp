#pragma once

// Packets handed from one engine thread to the next in fixed slots: the TUN
// reader encrypts into a slot and moves on while a sender thread hands runs of
// slots to the bind; receivers fill slots from the bind while a worker
// decrypts them (or only writes them to the adapter, when the receivers
// decrypted). So the transport's own work (TLS, syscalls) overlaps the
// engine's, and both sides see batches.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "wg/bind.hpp"

namespace caldrix::wg {

class Peer;

class PacketQueue {
 public:
  struct Slot {
    std::unique_ptr<std::uint8_t[]> data;  // left uninitialised: untouched pages cost nothing
    std::size_t capacity = 0;
    std::size_t len = 0;
    EndpointPtr ep;
    std::shared_ptr<Peer> peer;
    bool opened = false;  // a received transport message its receiver already decrypted
    std::span<std::uint8_t> Buffer() { return {data.get(), capacity}; }
  };

  PacketQueue(std::size_t slots, std::size_t slot_size);

  // A free slot, waiting while every slot is in flight; nullptr once closed.
  Slot* Acquire();
  // A free slot, or nullptr at once when none is free or the queue is closed.
  Slot* TryAcquire();
  // Gives back a slot that was not filled after all.
  void Abandon(Slot* slot);
  void Push(Slot* slot);
  // Pushes every slot, in order, waking the taker at most once.
  void PushAll(std::span<Slot* const> slots);
  // Waits for filled slots and moves all of them, in order, into `out`;
  // false once closed.
  bool TakeAll(std::vector<Slot*>& out);
  void Release(std::vector<Slot*>& slots);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable free_cv_;
  std::condition_variable filled_cv_;
  std::vector<Slot> storage_;
  std::vector<Slot*> free_;
  std::vector<Slot*> filled_;  // reserved for every slot: pushing never allocates
  bool closed_ = false;
};

}  // namespace caldrix::wg
