#pragma once

// A Bind over UDP sockets (IPv4 and IPv6), for tests and benchmarks.

#include <atomic>
#include <memory>
#include <mutex>

#include "wg/bind.hpp"

namespace caldrix::wg {

class UdpBind final : public Bind {
 public:
  // `host` binds the sockets to one address ("" binds to every address).
  explicit UdpBind(std::string host = "");
  ~UdpBind() override;

  Result<OpenResult> Open(std::uint16_t port) override;
  Status Close() override;
  Status Send(std::span<const std::span<const std::uint8_t>> datagrams, const EndpointPtr& ep) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  int BatchSize() const override { return 32; }
  Status SetMark(std::uint32_t mark) override;

  struct Sockets;

 private:
  std::string host_;
  std::mutex mu_;
  std::shared_ptr<Sockets> sockets_;
  std::uint32_t mark_ = 0;
  // Runs of equal datagrams leave as one segmented send until the path
  // refuses one.
  std::atomic<bool> gso_{true};
};

}  // namespace caldrix::wg
