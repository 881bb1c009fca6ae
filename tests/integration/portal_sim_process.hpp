#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/logger.hpp"

// Test support: the portal simulator as a child process, and a log sink
// that keeps records for inspection.
namespace caldrix::testing {

class PortalSimProcess {
 public:
  // Starts the simulator with `config` ("dir" is set to `dir`); nullptr when
  // it did not come up.
  static std::unique_ptr<PortalSimProcess> Start(nlohmann::json config, const std::string& dir);
  ~PortalSimProcess();

  // Every exchange the simulator has recorded so far.
  std::vector<nlohmann::json> Calls() const;

  std::string url;
  std::string caFile;
  std::string clientCert;
  std::string clientKey;
  std::string callsFile;
  int port = 0;

 private:
  pid_t pid_ = -1;
};

// The value of the first header named `name` (any letter case) in a recorded
// call; empty when absent.
std::string RecordedHeader(const nlohmann::json& call, const std::string& name);
bool HasRecordedHeader(const nlohmann::json& call, const std::string& name);

class CaptureSink : public log::Sink {
 public:
  void Write(const log::Record& record) override;
  std::vector<log::Record> Records() const;
  bool Has(log::Level level, const std::string& msg) const;

 private:
  mutable std::mutex mu_;
  std::vector<log::Record> records_;
};

}  // namespace caldrix::testing
