/*
 * Configures a Linux adapter over rtnetlink with libnl-route-3 and removes the uid rules for a
 * user's table. Each applyInterfaceConfig attempt opens its own netlink socket and runs three
 * steps in order. It sets the link MTU, replaces the adapter's addresses with the assigned one,
 * then adds each route. With user routing it also replaces the rules that send that user's traffic
 * to the user's table. libnl error codes are mapped back to errno values, so callers and the retry
 * rule can test for not-found. Owned wrappers release the libnl objects they hold when they leave
 * scope.
 */
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>

#include <cerrno>
#include <set>

#include "trusted/linux/iface_config.hpp"

namespace caldrix::trusted {

namespace {

constexpr int kMtu = 1420;

// libnl folds system errors into its own codes; the retry rule and callers
// test for the system's, so map them back and keep libnl's text.
Error NlError(int nlerr) {
  // Codes with no listed counterpart become EIO. The sign is dropped because libnl calls return
  // negated codes.
  int e = EIO;
  switch (nlerr < 0 ? -nlerr : nlerr) {
    // NLE_NODEV and NLE_OBJ_NOTFOUND map to ENODEV and ENOENT, the two values the configuration
    // retry treats as not found.
    case NLE_NODEV: e = ENODEV; break;
    case NLE_OBJ_NOTFOUND: e = ENOENT; break;
    case NLE_EXIST: e = EEXIST; break;
    case NLE_INVAL: e = EINVAL; break;
    case NLE_PERM: e = EPERM; break;
    case NLE_NOACCESS: e = EACCES; break;
    case NLE_BUSY: e = EBUSY; break;
    case NLE_NOMEM: e = ENOMEM; break;
    case NLE_AGAIN: e = EAGAIN; break;
    case NLE_RANGE: e = ERANGE; break;
    case NLE_NOADDR: e = EADDRNOTAVAIL; break;
    case NLE_AF_NOSUPPORT: e = EAFNOSUPPORT; break;
    case NLE_OPNOTSUPP: e = EOPNOTSUPP; break;
    default: break;
  }
  // The text is libnl's own, and the errno cause is what Is() comparisons against std::errc match.
  return Error::WithCause(nl_geterror(nlerr), Error::FromErrno(e));
}

template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* x) : p(x) {}
  ~Owned() {
    if (p != nullptr) Free(p);
  }
  Owned(Owned&& o) noexcept : p(o.p) { o.p = nullptr; }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

void FreeLink(rtnl_link* l) { rtnl_link_put(l); }
void FreeAddr(rtnl_addr* a) { rtnl_addr_put(a); }
void FreeRoute(rtnl_route* r) { rtnl_route_put(r); }
void FreeCache(nl_cache* c) { nl_cache_free(c); }
void FreeNlAddr(nl_addr* a) { nl_addr_put(a); }
void FreeSock(nl_sock* s) { nl_socket_free(s); }

using Link = Owned<rtnl_link, FreeLink>;
using Addr = Owned<rtnl_addr, FreeAddr>;
using Route = Owned<rtnl_route, FreeRoute>;
using Cache = Owned<nl_cache, FreeCache>;
using NlAddr = Owned<nl_addr, FreeNlAddr>;
using Sock = Owned<nl_sock, FreeSock>;

int Family(const IpPrefix& p) { return p.IsV4() ? AF_INET : AF_INET6; }

Result<Sock> Connect() {
  // On any failure return, Sock frees the socket. A failed allocation is reported as ENOMEM.
  Sock sk(nl_socket_alloc());
  if (sk.p == nullptr) return FailWrap("netlink", Error::FromErrno(ENOMEM));
  if (const int err = nl_connect(sk.p, NETLINK_ROUTE); err < 0) return FailWrap("netlink connect", NlError(err));
  return sk;
}

// One rule request, built by hand: this libnl has no setter for the uid
// range. Answers libnl's code (0 on success).
int RuleRequest(nl_sock* sk, int type, int flags, int family, std::uint32_t table,
                std::optional<std::uint32_t> uid) {
  nl_msg* msg = nlmsg_alloc_simple(type, flags);
  if (msg == nullptr) return -NLE_NOMEM;
  // The rule sends traffic to `table` at kUserRulePriority. With a uid, the range runs from that
  // uid to the same uid, so it matches that one user only.
  fib_rule_hdr hdr{};
  hdr.family = static_cast<std::uint8_t>(family);
  hdr.action = FR_ACT_TO_TBL;
  // Each append runs only while the previous one succeeded, so err keeps the first failure. On
  // failure the message is freed here because nl_send_sync never received it.
  int err = nlmsg_append(msg, &hdr, sizeof hdr, NLMSG_ALIGNTO);
  if (err >= 0) err = nla_put_u32(msg, FRA_TABLE, table);
  if (err >= 0) err = nla_put_u32(msg, FRA_PRIORITY, kUserRulePriority);
  if (err >= 0 && uid) {
    const fib_rule_uid_range range{*uid, *uid};
    err = nla_put(msg, FRA_UID_RANGE, sizeof range, &range);
  }
  if (err < 0) {
    nlmsg_free(msg);
    return err;
  }
  return nl_send_sync(sk, msg);  // frees the message
}

Status RemoveRules(nl_sock* sk, std::uint32_t table) {
  // Each delete request names only family, table, priority and action.
  for (const int family : {AF_INET, AF_INET6}) {
    // Each request removes one; a bounded number, in case of a stubborn one.
    for (int i = 0; i < 64; ++i) {
      const int err = RuleRequest(sk, RTM_DELRULE, 0, family, table, std::nullopt);
      // Not found means no matching rule is left for this family. An unsupported family, such as
      // IPv6 being disabled, ends that family without error. Any other error stops the removal.
      if (err == -NLE_OBJ_NOTFOUND || err == -NLE_AF_NOSUPPORT) break;
      if (err < 0) return FailWrap("remove rule for table " + std::to_string(table), NlError(err));
    }
  }
  return Ok();
}

NlAddr Build(const IpPrefix& p) {
  // The address is built from the family's 4 or 16 bytes plus the prefix length. Callers check for
  // a null result and report it as ENOMEM.
  NlAddr a(nl_addr_build(Family(p), p.addr.data(), p.Size()));
  if (a.p != nullptr) nl_addr_set_prefixlen(a.p, p.bits);
  return a;
}

class NetlinkConfigurator final : public InterfaceConfigurator {
 public:
  explicit NetlinkConfigurator(std::optional<UserRouting> routing) : routing_(routing) {}

  Status applyInterfaceConfig(int ifIndex, const IpPrefix& assigned,
                              const std::vector<RouteRecord>& asked, const log::Logger& logger,
                              int attempt) override {
    // Each attempt opens its own socket, which is closed when sk leaves scope on every return.
    auto sock = Connect();
    if (!sock) return Fail(sock.error());
    Sock sk = std::move(*sock);
    if (auto st = setMtu(sk.p, ifIndex); !st) return st;
    logger.Debug("step 1: IPv4 interface tuned", {{"attempt", attempt + 1}, {"mtu", kMtu}});

    // Every address on the adapter is replaced, so a retried attempt or a reused adapter ends with
    // the assigned address as its only one.
    if (auto st = replaceAddresses(sk.p, ifIndex, assigned); !st) {
      return FailWrap("step2 set ip " + QuotePrefix(assigned), st.error());
    }
    logger.Debug("step 2: IP address assigned", {{"addr", assigned.String()}});
    // In the user's table the address's own network is ours to route.
    std::vector<RouteRecord> routes;
    const int hostBits = assigned.IsV4() ? 32 : 128;
    if (routing_ && assigned.bits < hostBits) {
      routes.push_back(RouteRecord{assigned.Masked(), assigned.IsV4() ? "0.0.0.0" : "::", 0});
    }
    routes.insert(routes.end(), asked.begin(), asked.end());
    // With no routes the rules are not touched either, even with user routing.
    if (routes.empty()) return Ok();

    logState(sk.p, ifIndex, logger);
    // Without user routing every route goes into the main table.
    const std::uint32_t table = routing_ ? routing_->table : RT_TABLE_MAIN;
    std::set<int> families;
    for (const auto& r : routes) {
      if (auto st = addRoute(sk.p, ifIndex, r, table); !st) {
        return FailWrap("step3 add route " + r.destination.String() + " via " + r.nextHop,
                        st.error());
      }
      // Only the families that actually got routes get rules. A route set that is all IPv4 yields
      // only an IPv4 rule.
      families.insert(Family(r.destination));
    }
    logger.Debug("step 3: routes installed", {{"count", routes.size()}, {"table", table}});
    if (routing_) {
      if (auto st = replaceRules(sk.p, families); !st) return FailWrap("step3 add rule", st.error());
      logger.Debug("step 3: rule for the user's traffic", {{"uid", routing_->uid}, {"table", table}});
    }
    return Ok();
  }

 private:
  static std::string QuotePrefix(const IpPrefix& p) { return "\"" + p.String() + "\""; }

  static Status setMtu(nl_sock* sk, int ifIndex) {
    Link link;
    // The current link is fetched so rtnl_link_change can send just the difference from it, here
    // the MTU.
    if (const int err = rtnl_link_get_kernel(sk, ifIndex, nullptr, &link.p); err < 0) {
      return FailWrap("step1 get ipv4 interface", NlError(err));
    }
    Link change(rtnl_link_alloc());
    rtnl_link_set_mtu(change.p, kMtu);
    if (const int err = rtnl_link_change(sk, link.p, change.p, 0); err < 0) {
      return FailWrap("step1 set ipv4 interface (mtu/metric)", NlError(err));
    }
    return Ok();
  }

  Status replaceRules(nl_sock* sk, const std::set<int>& families) const {
    // Old rules for this table are cleared first; otherwise the NLM_F_EXCL creation below fails on
    // a rule left by an earlier run or attempt.
    if (auto st = RemoveRules(sk, routing_->table); !st) return st;
    for (const int family : families) {
      const int err = RuleRequest(sk, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, family, routing_->table, routing_->uid);
      if (err < 0) return Fail(NlError(err));
    }
    return Ok();
  }

  Status replaceAddresses(nl_sock* sk, int ifIndex, const IpPrefix& assigned) const {
    Cache cache;
    // The cache lists addresses on every adapter. Filtering by ifindex leaves other adapters'
    // addresses alone.
    if (const int err = rtnl_addr_alloc_cache(sk, &cache.p); err < 0) return Fail(NlError(err));
    for (nl_object* o = nl_cache_get_first(cache.p); o != nullptr; o = nl_cache_get_next(o)) {
      auto* a = reinterpret_cast<rtnl_addr*>(o);
      if (rtnl_addr_get_ifindex(a) != ifIndex) continue;
      // An address the kernel already dropped with another is no failure.
      if (const int err = rtnl_addr_delete(sk, a, 0);
          err < 0 && err != -NLE_NOADDR && err != -NLE_OBJ_NOTFOUND) {
        return Fail(NlError(err));
      }
    }
    Addr addr(rtnl_addr_alloc());
    NlAddr local = Build(assigned);
    if (addr.p == nullptr || local.p == nullptr) return Fail(Error::FromErrno(ENOMEM));
    rtnl_addr_set_ifindex(addr.p, ifIndex);
    rtnl_addr_set_family(addr.p, Family(assigned));
    if (const int err = rtnl_addr_set_local(addr.p, local.p); err < 0) return Fail(NlError(err));
    rtnl_addr_set_prefixlen(addr.p, assigned.bits);
    // Usable at once: no duplicate address detection on a point-to-point
    // tunnel. For a user's tunnel the network's route goes to its table.
    unsigned flags = assigned.IsV4() ? 0 : IFA_F_NODAD;
    if (routing_) flags |= IFA_F_NOPREFIXROUTE;
    if (flags != 0) rtnl_addr_set_flags(addr.p, flags);
    if (const int err = rtnl_addr_add(sk, addr.p, 0); err < 0) return Fail(NlError(err));
    return Ok();
  }

  // Reads the link again for a debug line only. Failing to read it is logged as a warning, and
  // route setup carries on.
  static void logState(nl_sock* sk, int ifIndex, const log::Logger& logger) {
    Link link;
    if (const int err = rtnl_link_get_kernel(sk, ifIndex, nullptr, &link.p); err < 0) {
      logger.Warn("step 3: could not read interface state", {{"error", NlError(err)}});
      return;
    }
    char oper[32] = {};
    rtnl_link_operstate2str(rtnl_link_get_operstate(link.p), oper, sizeof oper);
    logger.Debug("step 3: interface state",
                 {{"ifIndex", rtnl_link_get_ifindex(link.p)},
                  {"operStatus", std::string(oper)},
                  {"adminStatus", (rtnl_link_get_flags(link.p) & IFF_UP) != 0 ? "up" : "down"},
                  {"mediaConnectState", rtnl_link_get_carrier(link.p) != 0 ? "connected" : "disconnected"},
                  {"mtu", rtnl_link_get_mtu(link.p)}});
  }

  // Whether `table` holds a route to exactly `dst` through this adapter only.
  static bool OnAdapter(nl_sock* sk, int ifIndex, nl_addr* dst, std::uint32_t table) {
    // Any failure to build the route cache answers false, which keeps the EEXIST an error.
    Cache cache;
    if (rtnl_route_alloc_cache(sk, nl_addr_get_family(dst), 0, &cache.p) < 0) return false;
    for (nl_object* o = nl_cache_get_first(cache.p); o != nullptr; o = nl_cache_get_next(o)) {
      auto* r = reinterpret_cast<rtnl_route*>(o);
      if (rtnl_route_get_table(r) != table || nl_addr_cmp(rtnl_route_get_dst(r), dst) != 0) continue;
      // A route with several next hops, or one on another adapter, does not count as this
      // adapter's route.
      if (rtnl_route_get_nnexthops(r) == 1 && rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, 0)) == ifIndex)
        return true;
    }
    return false;
  }

  static Status addRoute(nl_sock* sk, int ifIndex, const RouteRecord& r, std::uint32_t table) {
    Route route(rtnl_route_alloc());
    NlAddr dst = Build(r.destination);
    if (route.p == nullptr || dst.p == nullptr) return Fail(Error::FromErrno(ENOMEM));
    rtnl_route_set_family(route.p, static_cast<std::uint8_t>(Family(r.destination)));
    rtnl_route_set_table(route.p, table);
    rtnl_route_set_protocol(route.p, RTPROT_STATIC);
    rtnl_route_set_type(route.p, RTN_UNICAST);
    // The record's metric becomes the route priority.
    rtnl_route_set_priority(route.p, static_cast<std::uint32_t>(r.metric));
    if (const int err = rtnl_route_set_dst(route.p, dst.p); err < 0) return Fail(NlError(err));
    // On the adapter itself: the unspecified next hop means no gateway.
    rtnl_nexthop* nh = rtnl_route_nh_alloc();
    if (nh == nullptr) return Fail(Error::FromErrno(ENOMEM));
    // Only the adapter index is set on the next hop. The record's nextHop text is not read here,
    // and no gateway is added.
    rtnl_route_nh_set_ifindex(nh, ifIndex);
    rtnl_route_add_nexthop(route.p, nh);  // the route owns it now
    // An existing route is an error unless it is this very route on this
    // adapter: the one the adapter's own address implies.
    if (const int err = rtnl_route_add(sk, route.p, NLM_F_EXCL); err < 0) {
      // An existing route is accepted only if it has this exact destination in this table, with
      // this adapter as its single next hop. Any other EEXIST, or any other error, is returned.
      if (err == -NLE_EXIST && OnAdapter(sk, ifIndex, dst.p, table)) return Ok();
      return Fail(NlError(err));
    }
    return Ok();
  }

  // When absent, routes go to the main table, the address keeps its normal prefix route, and no
  // rules are touched.
  std::optional<UserRouting> routing_;
};

}  // namespace

std::unique_ptr<InterfaceConfigurator> NewNetlinkConfigurator(std::optional<UserRouting> routing) {
  return std::make_unique<NetlinkConfigurator>(routing);
}

Status RemoveUserRules(std::uint32_t table) {
  // Uses a socket of its own and needs no configurator. Having no rules left to remove is not a
  // failure.
  auto sk = Connect();
  if (!sk) return Fail(sk.error());
  return RemoveRules(sk->p, table);
}

}  // namespace caldrix::trusted
