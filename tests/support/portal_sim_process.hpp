#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "support/capture_sink.hpp"

// Test support: the portal simulator as a child process, and a log sink
// that keeps records for inspection.
namespace caldrix::testing {

// The simulator ends with the thread that started it (and is killed by pid
// in the destructor), so a failed test leaves no simulator behind.
class PortalSimProcess {
 public:
  // Starts the simulator with `config` ("dir" is set to `dir`); nullptr when
  // it did not come up.
  static std::unique_ptr<PortalSimProcess> Start(nlohmann::json config, const std::string& dir);
  ~PortalSimProcess();

  // Every exchange the simulator has recorded so far.
  std::vector<nlohmann::json> Calls() const;
  // Every tunnel session that has ended so far.
  std::vector<nlohmann::json> Tunnels() const;
  // The HTTPS URL of the share configured with `prefix` ("/dav/"); empty
  // when there is none.
  std::string ShareUrl(const std::string& prefix) const;

  pid_t Pid() const { return pid_; }

  std::string url;
  std::string compatibilityUrl;  // base URL of the compatibility service
  std::string tunnelAddress;     // host:port of the tunnel endpoint
  std::string caFile;
  std::string clientCert;
  std::string clientKey;
  std::string callsFile;
  std::string tunnelsFile;
  // A list of approved portals naming the simulator alone (support/approved_portals.hpp).
  std::string approvedPortalsFile;
  int port = 0;
  int tunnelPort = 0;
  nlohmann::json state;  // state.json as written

 private:
  pid_t pid_ = -1;
};

// The value of the first header named `name` (any letter case) in a recorded
// call; empty when absent.
std::string RecordedHeader(const nlohmann::json& call, const std::string& name);
bool HasRecordedHeader(const nlohmann::json& call, const std::string& name);

}  // namespace caldrix::testing
