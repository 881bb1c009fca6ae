#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jsonl_file.hpp"
#include "sim_config.hpp"

// What the simulated portal answers, apart from the transport: each request
// in, one reply out, every exchange recorded as a JSON line.
namespace caldrix::portalsim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SimRequest {
  std::string method;
  std::string target;
  // Names exactly as they came on the wire, in order.
  HeaderList headers;
  std::string body;
  // Which TLS connection carried it (numbered from 1 in accept order).
  std::uint64_t connection = 0;
  // The connection presented a client certificate that the CA verified.
  bool clientCertVerified = false;
};

// A request to pass on to a plain-HTTP server; its reply is the answer.
struct Forward {
  std::string host;
  std::string port;
  std::string method;
  std::string target;
  HeaderList headers;  // without hop-by-hop headers; Host names the upstream
  std::string body;
};

struct SimResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};
  HeaderList headers;              // more response headers
  std::optional<Forward> forward;  // set: the transport answers with the upstream's reply
};

// Where the simulator's other listeners are, for the replies that name them.
struct SimEndpoints {
  std::string tunnelHost;  // as a client writes it in "url" (IPv6 in brackets)
  int tunnelPort = 0;
};

class PortalSim {
 public:
  PortalSim(SimConfig config, const std::string& callsFile, SimEndpoints endpoints);

  // The answer to one request. A forwarded request is recorded by the
  // transport through RecordForwarded once the upstream has answered.
  SimResponse Handle(const SimRequest& req);
  void RecordForwarded(const SimRequest& req, const SimResponse& resp);

 private:
  struct Bulk {
    int id = 0;
    int index = 0;
  };
  // What failure rules are matched against.
  struct RuleKey {
    std::string call;
    std::string path;
    std::string method;
    int bulkIndex = -1;
    std::string objId;
  };
  SimResponse portalCall(const SimRequest& req, const std::string& payloadHeader,
                         std::string& callOut, std::string& payloadOut);
  SimResponse createSession(const SimRequest& req, const ShareConfig* share);
  SimResponse askCredential(const std::string& kind) const;
  SimResponse compatibility() const;
  SimResponse shareRequest(const SimRequest& req, const ShareConfig& share);
  const ShareConfig* shareFor(const std::string& path) const;
  // The first matching failure rule's answer, else `normal`'s (delayed
  // when a matching rule only asks for a delay).
  SimResponse applyRules(const RuleKey& key, const std::function<SimResponse()>& normal);
  const FailureRule* matchFailure(const RuleKey& key);
  void record(const SimRequest& req, const std::string& call, const std::string& payload,
              const SimResponse& resp);

  SimConfig config_;
  SimEndpoints endpoints_;
  std::mutex mu_;
  JsonlFile calls_;
  int nextBulk_ = 1;
  std::map<std::string, Bulk> bulks_;                // bulk code of the last step -> bulk
  std::map<std::string, std::string> shareSecrets_;  // issued secret -> share prefix
  std::vector<int> used_;                            // matches per failure rule
};

}  // namespace caldrix::portalsim
