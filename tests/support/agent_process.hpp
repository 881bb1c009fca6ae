#pragma once

// The agent as the tests run it: the built program in debug mode on a test
// socket, in a network namespace of its own (its adapters stay there), and a
// line client for talking to it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent_protocol/stream.hpp"

namespace caldrix::testing {

// A network namespace made for one test and removed with it.
class Netns {
 public:
  Netns();
  ~Netns();
  const std::string& name() const { return name_; }
  // True when a link of that name exists in the namespace.
  bool HasLink(const std::string& link) const;

 private:
  std::string name_;
};

class AgentProcess {
 public:
  // `dir` is a folder of its own (made 0755 so other users can reach the
  // socket); the socket is dir/run/agent.sock and the logs go to dir/logs.
  AgentProcess(std::string bin, std::string dir, const Netns& ns);
  ~AgentProcess();
  // An environment variable for the agent's next start.
  void SetEnv(const std::string& key, const std::string& value) { env_[key] = value; }
  // Starts the agent and waits for its socket; false when it did not come up.
  bool Start();
  // Starts the agent without waiting (as a service manager does).
  void Launch();
  void Kill(int sig);
  // The exit status once it ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  const std::string& logDir() const { return logDir_; }
  std::string Output() const;
  // The records of today's log file.
  std::vector<nlohmann::json> LogRecords() const;

 private:
  std::string bin_, dir_, nsName_, socket_, logDir_, out_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

// One connection to the agent, speaking lines of JSON.
class LineClient {
 public:
  static std::optional<LineClient> Connect(const std::string& socket);
  void Send(const nlohmann::json& msg);
  void SendRaw(const std::string& line);
  // The next message; nullopt at the end of the stream or on time-out
  // (`timedOut` tells which).
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                     bool* timedOut = nullptr);
  nlohmann::json Call(const nlohmann::json& msg);
  bool Hello();
  // True when the agent closed the connection within `timeout` (messages
  // still buffered are skipped).
  bool ClosedWithin(std::chrono::milliseconds timeout);
  agent_protocol::Conn& conn() { return *conn_; }

 private:
  std::shared_ptr<agent_protocol::Conn> conn_;
};

// A start request with valid parameters unless edited.
nlohmann::json StartRequest(std::uint64_t id, const std::string& tunnelId,
                            const std::string& server = "portal.test:443",
                            std::chrono::seconds expiresIn = std::chrono::hours(1));

}  // namespace caldrix::testing
