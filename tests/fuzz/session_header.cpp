// The simulator's side of a tunnel session: the 512-byte header picks a
// route by its key. Only a header carrying exactly a route's key may pick
// one, and the key is recorded as a JSON line whatever bytes it holds.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "session_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using caldrix::fuzz::Require;
  namespace sim = caldrix::portalsim;
  static const std::vector<sim::TunnelRoute> routes = {
      {"", "localproxy", "127.0.0.1:1", false, {}},  // a route left without a key
      {"session-key-1", "localproxy", "127.0.0.1:2", false, {}},
      {"smb-key", "smb", "127.0.0.1:3", false, {}},
      {"nat-key", "nat", "127.0.0.1:4", false, {}},
  };
  // The session reads exactly one header; shorter input is zero-filled.
  std::string header(sim::kSessionHeaderSize, '\0');
  std::copy_n(data, std::min(size, header.size()), header.begin());
  const std::string key = sim::SessionKey(header);
  Require(key.size() <= sim::kSessionHeaderSize);
  Require(key.empty() || key.back() != '\0');
  Require(header.compare(0, key.size(), key) == 0);
  const sim::TunnelRoute* route = sim::FindRoute(routes, key);
  if (route != nullptr) Require(!key.empty() && route->key == key);
  nlohmann::json line = {{"key", key}};
  (void)line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
