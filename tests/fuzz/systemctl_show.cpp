// What `systemctl show` prints about the agent's unit, read into installed,
// running and the active state: decided by the last line naming each
// property at its very start, the state never more than one line.
#include <algorithm>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "agent_service/service_control.hpp"

namespace {

using caldrix::fuzz::Require;

// The value of the last line starting with `key`, or nothing.
std::optional<std::string> LastValue(const std::string& out, const std::string& key) {
  std::optional<std::string> value;
  std::size_t at = 0;
  while (at <= out.size()) {
    const std::size_t lf = std::min(out.find('\n', at), out.size());
    if (out.compare(at, key.size(), key) == 0 && lf - at >= key.size()) value = out.substr(at + key.size(), lf - at - key.size());
    at = lf + 1;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out = caldrix::fuzz::Expand(data, size);
  const auto s = caldrix::agent_service::ParseSystemctlShow(out);
  const auto load = LastValue(out, "LoadState=");
  const auto active = LastValue(out, "ActiveState=");
  Require(s.installed == (load.has_value() && *load != "not-found"));
  Require(s.state == active.value_or(""));
  Require(s.state.find('\n') == std::string::npos);
  Require(s.running == (s.installed && s.state == "active"));
  return 0;
}
