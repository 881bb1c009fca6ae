#pragma once

// Cryptokey routing: which peer owns an inner address. Longest prefix wins.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace caldrix::wg {

struct IpPrefix {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};  // host bits cleared
  std::uint8_t bits = 0;

  static Result<IpPrefix> Parse(std::string_view text);
  std::string ToString() const;
  bool Contains(std::span<const std::uint8_t> address) const;
  bool operator==(const IpPrefix&) const = default;
};

class Peer;

// A snapshot table; the device swaps whole tables when the configuration
// changes, so lookups need no lock.
class AllowedIps {
 public:
  void Insert(const IpPrefix& prefix, std::shared_ptr<Peer> peer);
  void RemovePeer(const Peer* peer);
  // Owner of a 4- or 16-byte address; nullptr when none.
  const std::shared_ptr<Peer>* Lookup(std::span<const std::uint8_t> address) const;
  std::vector<IpPrefix> PrefixesOf(const Peer* peer) const;

 private:
  struct Entry {
    IpPrefix prefix;
    std::shared_ptr<Peer> peer;
  };
  std::vector<Entry> entries_;  // sorted by prefix length, longest first
};

// The source (or destination) address of an IP packet; empty when the
// packet is too short or not IPv4/IPv6.
std::span<const std::uint8_t> PacketAddress(std::span<const std::uint8_t> packet, bool source);

}  // namespace caldrix::wg
