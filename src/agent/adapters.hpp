#pragma once

// The adapters the agent's slots name (CaldrixTun0..3), as the start-up
// clean-up sees them: whether the TUN driver is usable, whether an adapter of
// a name exists, its removal, and the removal of a slot's routing rules.

#include <memory>
#include <string>

#include "core/error.hpp"

namespace caldrix::agent {

class Adapters {
 public:
  virtual ~Adapters() = default;
  // The driver check: /dev/net/tun opens.
  virtual Status CheckDriver() = 0;
  virtual bool Exists(const std::string& name) = 0;
  virtual Status Remove(const std::string& name) = 0;
  // Removes the rules that lead a user's traffic to the slot's table.
  virtual Status RemoveRules(int slot) = 0;
};

// Linux: /dev/net/tun, if_nametoindex, `ip link del` and rtnetlink.
std::shared_ptr<Adapters> NewLinuxAdapters();

}  // namespace caldrix::agent
