#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace caldrix::portalsim {

// One configured misbehaviour: which calls it meets and what it answers.
struct FailureRule {
  // Matching; an absent field matches everything.
  std::string call;  // "createSession", "askCredential", "ping"
  std::string path;  // exact request path
  std::optional<int> bulkIndex;
  std::string objId;
  // Action.
  std::optional<int> status;  // absent: answer normally (after the delay)
  std::string body;
  std::string contentType = "application/json";
  std::int64_t delayMs = 0;
  int times = 0;  // 0: every match; else only the first `times` matches
};

struct SimConfig {
  std::string listen = "127.0.0.1";
  int port = 0;             // 0: a free port
  std::string dir;          // certificates, state.json and calls.jsonl
  bool requireClientCert = false;
  int masterIndex = 0;      // bulk step whose secret is the master; -1: none
  std::vector<FailureRule> failures;
};

Result<SimConfig> ParseSimConfig(const std::string& document);
Result<SimConfig> LoadSimConfig(const std::string& path);

}  // namespace caldrix::portalsim
