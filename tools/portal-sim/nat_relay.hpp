#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>

#include "relay_session.hpp"
#include "sim_config.hpp"

namespace caldrix::portalsim {

// The "nat" relay: frames from a stream become datagrams to the route's UDP
// upstream and datagrams back become frames. Each key keeps one UDP socket
// for the simulator's life, so the WireGuard peer sees one endpoint however
// often the client dials again: the newest stream of a key carries the
// datagrams and ends the stream before it. A route may refuse every stream
// after the first (closed right after the header) and cut chosen streams.
// Runs on one thread.
class NatRelays {
 public:
  NatRelays();
  ~NatRelays();
  NatRelays(const NatRelays&) = delete;
  NatRelays& operator=(const NatRelays&) = delete;

  boost::asio::awaitable<void> Relay(TlsStream& tls, const TunnelRoute& route, SessionRecord& rec);

  struct Stream;
  struct Peer;

 private:
  // One per configured key at most: keys come from the configuration.
  std::map<std::string, std::shared_ptr<Peer>> peers_;
};

}  // namespace caldrix::portalsim
