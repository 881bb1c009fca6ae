#pragma once

#include <atomic>
#include <cstdint>

namespace caldrix::forward {

// What one forward has carried, as the window shows it.
struct TrafficSnapshot {
  std::uint64_t bytesOut = 0;  // from the local side to the portal
  std::uint64_t bytesIn = 0;   // from the portal to the local side
  std::uint32_t openConnections = 0;
};

// Counters a forward's relays add to. Relaxed: nobody orders other memory by
// them, and a reader only wants a recent figure, so the relay path pays one
// uncontended add per read, never a fence.
struct TrafficCounters {
  std::atomic<std::uint64_t> bytesOut{0};
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<std::uint32_t> openConnections{0};

  TrafficSnapshot Snapshot() const {
    return {bytesOut.load(std::memory_order_relaxed), bytesIn.load(std::memory_order_relaxed),
            openConnections.load(std::memory_order_relaxed)};
  }
};

}  // namespace caldrix::forward
