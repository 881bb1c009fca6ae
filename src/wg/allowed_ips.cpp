/*
 * Parses and prints IP prefixes and keeps the cryptokey routing table as one vector ordered
 * longest prefix first, so a linear Lookup returns the most specific owner. Insert keeps that
 * order and hands a repeated prefix to its new peer. RemovePeer and PrefixesOf match entries by
 * peer pointer. PacketAddress pulls the 4- or 16-byte address out of a raw IP header for Lookup.
 */
#include "wg/allowed_ips.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace caldrix::wg {

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string host(text.substr(0, slash));
  IpPrefix p;
  // Any colon marks IPv6; an IPv4 address fills only the first 4 of the 16 bytes, and the rest
  // stay zero.
  p.v6 = host.find(':') != std::string::npos;
  if (inet_pton(p.v6 ? AF_INET6 : AF_INET, host.c_str(), p.addr.data()) != 1)
    return Fail("invalid IP address in \"" + std::string(text) + "\"");
  const unsigned max = p.v6 ? 128 : 32;
  unsigned bits = max;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || bits > max)
      return Fail("invalid prefix length in \"" + std::string(text) + "\"");
  }
  p.bits = static_cast<std::uint8_t>(bits);
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned keep = bits > i * 8 ? std::min(8u, bits - i * 8) : 0;
    p.addr[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  return p;
}

std::string IpPrefix::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

bool IpPrefix::Contains(std::span<const std::uint8_t> address) const {
  // A 4-byte address never matches an IPv6 prefix, nor does a 16-byte one match an IPv4 prefix.
  if (address.size() != (v6 ? 16u : 4u)) return false;
  unsigned full = bits / 8;
  for (unsigned i = 0; i < full; ++i)
    if (address[i] != addr[i]) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
  return (address[full] & mask) == addr[full];
}

void AllowedIps::Insert(const IpPrefix& prefix, std::shared_ptr<Peer> peer) {
  // A prefix belongs to one peer; a new owner takes it over.
  std::erase_if(entries_, [&](const Entry& e) { return e.prefix == prefix; });
  // The new entry goes after all entries of the same length and before the first shorter one, so
  // the order stays longest first.
  const auto at = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.prefix.bits < prefix.bits; });
  entries_.insert(at, Entry{prefix, std::move(peer)});
}

void AllowedIps::RemovePeer(const Peer* peer) {
  std::erase_if(entries_, [&](const Entry& e) { return e.peer.get() == peer; });
}

const std::shared_ptr<Peer>* AllowedIps::Lookup(std::span<const std::uint8_t> address) const {
  for (const auto& e : entries_)
    if (e.prefix.Contains(address)) return &e.peer;
  return nullptr;
}

std::vector<IpPrefix> AllowedIps::PrefixesOf(const Peer* peer) const {
  std::vector<IpPrefix> out;
  for (const auto& e : entries_)
    if (e.peer.get() == peer) out.push_back(e.prefix);
  return out;
}

std::span<const std::uint8_t> PacketAddress(std::span<const std::uint8_t> packet, bool source) {
  if (packet.empty()) return {};
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) return packet.subspan(source ? 12 : 16, 4);
  if (version == 6 && packet.size() >= 40) return packet.subspan(source ? 8 : 24, 16);
  return {};
}

}  // namespace caldrix::wg
