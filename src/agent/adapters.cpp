/*
 * Implements the agent's adapter checks on Linux. The driver check opens and closes /dev/net/tun,
 * existence asks the kernel for an interface index, removal runs `ip link del`, and rule removal
 * passes the slot's user table to the trusted-side helper.
 */
#include "agent/adapters.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>

#include "core/command.hpp"
#include "trusted/linux/iface_config.hpp"

namespace caldrix::agent {
namespace {

class LinuxAdapters : public Adapters {
 public:
  Status CheckDriver() override {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return FailWrap("open /dev/net/tun", Error::FromErrno(errno));
    ::close(fd);
    return Ok();
  }

  // if_nametoindex returns 0 when no interface has that name.
  bool Exists(const std::string& name) override { return ::if_nametoindex(name.c_str()) != 0; }

  Status Remove(const std::string& name) override {
    // The name is one of our four fixed slot names, never outside input.
    auto r = process::execCommandCombinedOutput({"ip", "link", "del", "dev", name});
    // The error text includes the command's combined output.
    if (!r.status) return FailWrap("ip link del " + name + ": " + r.output, r.status.error());
    return Ok();
  }

  Status RemoveRules(int slot) override { return trusted::RemoveUserRules(trusted::UserTableForSlot(slot)); }
};

}  // namespace

std::shared_ptr<Adapters> NewLinuxAdapters() { return std::make_shared<LinuxAdapters>(); }

}  // namespace caldrix::agent
