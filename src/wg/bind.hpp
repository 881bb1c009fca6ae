#pragma once

// The engine's transport ("bind"): where its datagrams go to and come from.
// UDP for tests and benchmarks, length-prefixed frames on one TLS stream in
// production. The shape follows the engine's needs: Open hands out blocking
// receive functions, one per reader, that Close releases.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace caldrix::wg {

// Where a datagram came from or goes to.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void ClearSrc() = 0;
  virtual std::string SrcToString() const = 0;
  virtual std::string DstToString() const = 0;
  virtual std::vector<std::uint8_t> DstToBytes() const = 0;
  // Textual addresses; empty when the transport has none.
  virtual std::string DstIP() const = 0;
  virtual std::string SrcIP() const = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// Blocks until datagrams arrive; fills bufs[i] from the start, sets sizes[i]
// and eps[i] for each delivered one and returns how many. Returns an error
// once the bind was closed (the orderly end of the caller's loop) or the
// transport failed.
using ReceiveFunc = std::function<Result<std::size_t>(std::span<std::span<std::uint8_t>> bufs,
                                                      std::span<std::size_t> sizes,
                                                      std::span<EndpointPtr> eps)>;

// Blocks until datagrams arrive; points views[i] at each delivered one in
// the bind's own memory, where it stays until the next call of the same
// function, sets eps[i] and returns how many. Errors as ReceiveFunc's.
using ViewFunc = std::function<Result<std::size_t>(std::span<std::span<const std::uint8_t>> views,
                                                   std::span<EndpointPtr> eps)>;

// A bind hands out either kind. Views suit a bind whose receive only copies
// what the system holds (UDP): the engine decrypts straight from them on the
// receiving thread, a copy saved and the work split with the thread that
// writes to the adapter. A bind with heavy receive work of its own (TLS)
// fills the engine's buffers and leaves decrypting to that writing thread.
struct OpenResult {
  std::vector<ReceiveFunc> receivers;
  std::vector<ViewFunc> viewers;
  std::uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  virtual Result<OpenResult> Open(std::uint16_t port) = 0;
  // Makes every receive function of this opening return; never fails.
  virtual Status Close() = 0;
  // Sends each datagram in order to `ep`.
  virtual Status Send(std::span<const std::span<const std::uint8_t>> datagrams,
                      const EndpointPtr& ep) = 0;
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // How many datagrams a receive function or Send handles at most per call.
  virtual int BatchSize() const = 0;
  // True when Send only copies the datagrams into a queue of the bind's own
  // and returns: the engine then sends from the thread that seals instead
  // of handing each batch to a sender thread (a wake-up saved per batch).
  virtual bool QueuesSends() const { return false; }
  virtual Status SetMark(std::uint32_t mark) = 0;
};

}  // namespace caldrix::wg
