/*
 * Parses the simulator's JSON configuration into a SimConfig, checking tunnel routes, shares and
 * credential kinds as it goes and stopping at the first problem. Fields absent from the document
 * keep SimConfig's defaults. A missing required field or a value of the wrong JSON type throws
 * inside the helpers, and ParseSimConfig turns that exception into a "config: " error, so every
 * failure comes back as a Result.
 */
#include "sim_config.hpp"

#include <fstream>
#include <sstream>

#include "core/host_port.hpp"

namespace caldrix::portalsim {
namespace {

using Json = nlohmann::json;

// Upper bound on a tunnel's "cuts" list; a longer list is rejected.
constexpr std::size_t kMaxCuts = 32;

// Nothing is validated here: absent matching fields stay empty, and therefore match everything,
// while absent actions keep the FailureRule defaults. A value of the wrong type throws and is
// reported by ParseSimConfig.
FailureRule ParseRule(const Json& j) {
  FailureRule r;
  r.call = j.value("call", "");
  r.path = j.value("path", "");
  r.method = j.value("method", "");
  // Set only when present, so a rule without "bulkIndex" has none and meets any step.
  if (j.contains("bulkIndex")) r.bulkIndex = j.at("bulkIndex").get<int>();
  r.objId = j.value("objId", "");
  if (j.contains("status")) r.status = j.at("status").get<int>();
  r.body = j.value("body", "");
  r.contentType = j.value("contentType", r.contentType);
  r.delayMs = j.value("delayMs", std::int64_t{0});
  r.times = j.value("times", 0);
  return r;
}

// "key", "mode" and "upstream" are required: at() throws when one is missing.
Result<TunnelRoute> ParseTunnel(const Json& j) {
  TunnelRoute t;
  t.key = j.at("key").get<std::string>();
  t.mode = j.at("mode").get<std::string>();
  t.upstream = j.at("upstream").get<std::string>();
  // The upper bound equals kSessionHeaderSize, so any accepted key fits in a session header.
  if (t.key.empty() || t.key.size() > 512) return Fail("config: a tunnel key must have 1 to 512 bytes");
  if (t.mode != "localproxy" && t.mode != "smb" && t.mode != "nat") {
    return Fail("config: tunnel mode \"" + t.mode + "\" is not localproxy, smb or nat");
  }
  // An absent "redial" means "accept"; any value other than the two named ones is an error.
  const std::string redial = j.value("redial", "accept");
  if (redial != "accept" && redial != "refuse") return Fail("config: redial \"" + redial + "\" is not accept or refuse");
  t.refuseRedial = redial == "refuse";
  const Json cuts = j.value("cuts", Json::array());
  if (!cuts.is_array() || cuts.size() > kMaxCuts) {
    return Fail("config: \"cuts\" must be a list of at most " + std::to_string(kMaxCuts));
  }
  for (const auto& c : cuts) {
    // "how" is required and "afterBytes" defaults to 0.
    StreamCut cut{c.at("how").get<std::string>(), c.value("afterBytes", std::uint64_t{0})};
    if (cut.how != "close" && cut.how != "reset" && cut.how != "stall") {
      return Fail("config: cut \"" + cut.how + "\" is not close, reset or stall");
    }
    t.cuts.push_back(std::move(cut));
  }
  return t;
}

Result<ShareConfig> ParseShare(const Json& j) {
  // Positional fill: prefix, upstream left empty for SetUpstream to set, root, the two upstream
  // parts, then requireClientCert.
  ShareConfig s{j.at("prefix").get<std::string>(), "", j.value("root", ""), "", "",
                j.value("requireClientCert", false)};
  const std::string upstream = j.value("upstream", "");
  if (!s.prefix.starts_with('/') || !s.prefix.ends_with('/')) {
    return Fail("config: share prefix \"" + s.prefix + "\" must begin and end with /");
  }
  // True when both are empty or both are set; a share needs exactly one of them.
  if (upstream.empty() == s.root.empty()) {
    return Fail("config: share " + s.prefix + " needs exactly one of \"upstream\" and \"root\"");
  }
  if (!upstream.empty()) {
    if (auto st = SetUpstream(s, upstream); !st) return Fail(st.error());
  }
  return s;
}

// "shares" takes one object or a list of them.
Json AsList(const Json& j) { return j.is_array() ? j : Json::array({j}); }

}  // namespace

Status SetUpstream(ShareConfig& share, const std::string& url) {
  const std::string_view scheme = "http://";
  std::string_view rest(url);
  if (!rest.starts_with(scheme)) return Fail("config: share upstream " + url + " must be an http:// URL");
  rest.remove_prefix(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // Paths travel unchanged, so the upstream names only its host and port.
  auto split = net::SplitHostPort(rest);
  if (!split || split->host.empty() || split->port.empty() || rest.find('/') != std::string_view::npos) {
    return Fail("config: share upstream " + url + " must be http://host:port");
  }
  share.upstream = url;
  share.upstreamHost = std::move(split->host);
  share.upstreamPort = std::move(split->port);
  return Ok();
}

// Each field starts from SimConfig's default; JSON exceptions, including a document that is not
// JSON at all, become a "config: " failure.
Result<SimConfig> ParseSimConfig(const std::string& document) {
  try {
    const auto j = Json::parse(document);
    SimConfig c;
    c.listen = j.value("listen", c.listen);
    c.port = j.value("port", c.port);
    c.tunnelPort = j.value("tunnelPort", c.tunnelPort);
    c.dir = j.value("dir", "");
    c.requireClientCert = j.value("requireClientCert", false);
    c.masterIndex = j.value("masterIndex", c.masterIndex);
    c.rclone = j.value("rclone", c.rclone);
    if (j.contains("compatibility")) {
      const auto& compat = j.at("compatibility");
      c.compatMin = compat.value("min", c.compatMin);
      c.compatMax = compat.value("max", c.compatMax);
      c.compatFiles = compat.value("files", c.compatFiles);
    }
    if (j.contains("credentials")) {
      // Only the kinds and the list shape are checked; what the lists hold is passed on unchanged.
      c.credentials = j.at("credentials");
      if (!c.credentials.is_object()) return Fail("config: \"credentials\" must be an object");
      for (const auto& [kind, list] : c.credentials.items()) {
        if (kind != "webdav" && kind != "smb" && kind != "p2p") {
          return Fail("config: credentials kind \"" + kind + "\" is not webdav, smb or p2p");
        }
        if (!list.is_array()) return Fail("config: credentials." + kind + " must be a list");
      }
    }
    for (const auto& t : j.value("tunnels", Json::array())) {
      auto route = ParseTunnel(t);
      if (!route) return Fail(route.error());
      c.tunnels.push_back(std::move(*route));
    }
    if (j.contains("shares")) {
      // AsList lets "shares" be a single object as well as a list.
      for (const auto& s : AsList(j.at("shares"))) {
        auto share = ParseShare(s);
        if (!share) return Fail(share.error());
        c.shares.push_back(std::move(*share));
      }
    }
    // Failure rules are accepted as parsed, with no validation.
    for (const auto& f : j.value("failures", Json::array())) c.failures.push_back(ParseRule(f));
    // Checked only after everything else parses, so an earlier problem is the one reported.
    if (c.dir.empty()) return Fail("config: \"dir\" is required");
    return c;
  } catch (const Json::exception& e) {
    return Fail(std::string("config: ") + e.what());
  }
}

// Reads the whole file and hands it to ParseSimConfig; only an unopenable file fails here.
Result<SimConfig> LoadSimConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail("config: cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ParseSimConfig(ss.str());
}

}  // namespace caldrix::portalsim
