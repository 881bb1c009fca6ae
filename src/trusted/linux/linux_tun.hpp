#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "trusted/linux/tun_offload.hpp"
#include "wg/tun.hpp"

namespace caldrix::trusted {

// The adapter name when the session names none, and the MTU every adapter
// gets (WireGuard's overhead inside a 1500-byte path).
inline constexpr const char* kDefaultTunName = "CaldrixTun0";
inline constexpr int kTunMtu = 1420;
// The device node that creates TUN adapters.
inline constexpr const char* kTunDevicePath = "/dev/net/tun";

// A TUN adapter on /dev/net/tun (IFF_TUN | IFF_NO_PI): whole IP packets,
// no header, as the engine sees it. Underneath, the adapter runs with
// offloads (IFF_VNET_HDR, checksum and TCP segmentation): the kernel hands
// over TCP super-packets, cut here into the segments the engine reads one
// by one, and batches of written segments go back merged. It exists while
// this object is open; Close removes it.
class LinuxTun final : public wg::TunDevice {
 public:
  // Creates the adapter `name` with `mtu` and brings it up.
  static Result<std::shared_ptr<LinuxTun>> Create(const std::string& name, int mtu);
  ~LinuxTun() override;
  LinuxTun(const LinuxTun&) = delete;
  LinuxTun& operator=(const LinuxTun&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // The segments of one super-packet come in one call.
  Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                std::span<std::size_t> sizes) override;
  Status Write(std::span<const std::uint8_t> packet) override;
  Status WriteBatch(std::span<const std::span<const std::uint8_t>> packets) override;
  int Mtu() const override { return mtu_; }
  Result<std::string> Name() const override;
  void Close() override;

  // The system's index of the adapter (0 once closed).
  int IfIndex() const;

 private:
  LinuxTun(int fd, int wakeFd, int mtu) : fd_(fd), wakeFd_(wakeFd), mtu_(mtu), frame_(kMaxOffloadFrame) {}

  int fd_;
  const int wakeFd_;
  const int mtu_;
  std::atomic<bool> closed_{false};
  // Held shared by readers and writers, exclusively by Close to release
  // the descriptor only when nobody waits on it.
  mutable std::shared_mutex fdMu_;
  // The last frame read and the segments of it not yet returned.
  std::mutex readMu_;
  std::vector<std::uint8_t> frame_;
  OffloadSplitter split_;
  std::mutex writeMu_;
  OffloadCoalescer merge_;
};

// The driver check: TUN adapters can be made when /dev/net/tun opens.
Status ensureTunDriver(const std::string& env, const log::Logger* logger);
Status EnsureTunDriver(const std::string& env, const log::Logger* logger);
// The same check on another node; tests point it at missing files.
Status ensureTunDriverAt(const std::string& path, const std::string& env,
                         const log::Logger* logger);

}  // namespace caldrix::trusted
