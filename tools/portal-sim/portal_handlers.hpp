#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim_config.hpp"

// What the simulated portal answers, apart from the transport: each request
// in, one reply out, every exchange recorded as a JSON line.
namespace caldrix::portalsim {

struct SimRequest {
  std::string method;
  std::string target;
  // Names exactly as they came on the wire, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Which TLS connection carried it (numbered from 1 in accept order).
  std::uint64_t connection = 0;
};

struct SimResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};
};

class PortalSim {
 public:
  PortalSim(SimConfig config, std::string callsFile);
  ~PortalSim();

  SimResponse Handle(const SimRequest& req);

 private:
  struct Bulk {
    int id = 0;
    int index = 0;
  };
  SimResponse portalCall(const SimRequest& req, const std::string& payloadHeader,
                         std::string& callOut, std::string& payloadOut);
  SimResponse createSession(const SimRequest& req);
  // The first matching failure rule's answer, else `normal`'s (delayed
  // when a matching rule only asks for a delay).
  SimResponse applyRules(const std::string& call, const std::string& path, int bulkIndex,
                         const std::string& objId, const std::function<SimResponse()>& normal);
  const FailureRule* matchFailure(const std::string& call, const std::string& path, int bulkIndex,
                                  const std::string& objId);
  void record(const SimRequest& req, const std::string& call, const std::string& payload,
              const SimResponse& resp);

  SimConfig config_;
  std::mutex mu_;
  std::FILE* calls_ = nullptr;
  int nextBulk_ = 1;
  std::map<std::string, Bulk> bulks_;  // bulk code of the last step -> bulk
  std::vector<int> used_;              // matches per failure rule
};

}  // namespace caldrix::portalsim
