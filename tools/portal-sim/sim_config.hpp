#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace caldrix::portalsim {

// One configured misbehaviour: which calls it meets and what it answers.
struct FailureRule {
  // Matching; an absent field matches everything.
  std::string call;    // "createSession", "askCredential", "ping", "compatibility", "share"
  std::string path;    // exact request path
  std::string method;  // request method, e.g. "PUT"
  std::optional<int> bulkIndex;
  std::string objId;
  // Action.
  std::optional<int> status;  // absent: answer normally (after the delay)
  std::string body;
  std::string contentType = "application/json";
  std::int64_t delayMs = 0;
  int times = 0;  // 0: every match; else only the first `times` matches
};

// How the tunnel endpoint cuts a stream once `afterBytes` have crossed it
// (either way): "close" drops its side (FIN), "reset" sends a reset,
// "stall" stops reading and writing without closing.
struct StreamCut {
  std::string how;
  std::uint64_t afterBytes = 0;
};

// A key the tunnel endpoint accepts and where its bytes go.
struct TunnelRoute {
  std::string key;
  std::string mode;      // "localproxy", "smb" or "nat"
  std::string upstream;  // host:port (TCP, or UDP for "nat")
  // "nat" only. A second stream of the key carries on with the same peer
  // unless redials are refused: then it is closed right after its header.
  bool refuseRedial = false;
  // "nat" only: the key's n-th stream is cut by cuts[n-1]; later ones run on.
  std::vector<StreamCut> cuts;
};

// A WebDAV share behind the simulator: requests under `prefix` reach the
// WebDAV server at `upstream` (paths unchanged), or one the simulator starts
// itself over `root` when `upstream` is empty.
struct ShareConfig {
  std::string prefix;    // "/dav/"
  std::string upstream;  // "http://127.0.0.1:8080"
  std::string root;      // folder served by `rclone serve webdav`
  std::string upstreamHost;  // from `upstream`
  std::string upstreamPort;
  // Only connections that presented a client certificate of the
  // simulator's CA reach the share; others get 403.
  bool requireClientCert = false;
};

// Sets the share's upstream from an "http://host:port[/]" URL.
Status SetUpstream(ShareConfig& share, const std::string& url);

struct SimConfig {
  std::string listen = "127.0.0.1";
  int port = 0;             // 0: a free port
  int tunnelPort = 0;       // 0: a free port
  std::string dir;          // certificates, state.json and the records
  bool requireClientCert = false;  // every connection must present one
  int masterIndex = 0;      // bulk step whose secret is the master; -1: none
  std::string compatMin = "0.0.0";
  std::string compatMax = "999.999.999";
  std::vector<std::string> compatFiles;
  // askCredential replies by call kind: "webdav", "smb", "p2p" (JSON arrays).
  nlohmann::json credentials = nlohmann::json::object();
  std::vector<TunnelRoute> tunnels;
  std::vector<ShareConfig> shares;
  std::string rclone = "rclone";  // program started for shares with a `root`
  std::vector<FailureRule> failures;
};

Result<SimConfig> ParseSimConfig(const std::string& document);
Result<SimConfig> LoadSimConfig(const std::string& path);

}  // namespace caldrix::portalsim
