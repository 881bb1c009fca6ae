/*
 * Holds process-wide error values that callers match with Is. Each value is built once on first
 * use and returned by reference, so every caller sees the same object.
 */
#include <map>
#include <mutex>

#include "trusted/agent_manager.hpp"

namespace caldrix::trusted {

const Error& ErrAgentNotInstalled() {
  static const Error e =
      Error::New("Caldrix Agent is not installed. Please reinstall Caldrix Client to enable trusted connections");
  return e;
}

const Error& ErrAgentNotRunning() {
  static const Error e = Error::New(
      "Caldrix Agent is not running and could not be started. Start the \"CaldrixAgent\" systemd service or "
      "reinstall Caldrix Client");
  return e;
}

const Error& ErrAgentAccessDenied() {
  static const Error e = Error::New(
      "access to the Caldrix Agent was denied. Please reinstall Caldrix Client or contact your administrator");
  return e;
}

const Error& ErrManagerShutDown() {
  static const Error e = Error::New("trusted connection manager is shut down");
  return e;
}

const Error& ErrVersionMismatch() {
  static const Error e = Error::New("version mismatch");
  return e;
}

// Interns one Error per agent error code under a mutex. A std::map node never moves, so the
// returned reference stays valid after later inserts, and the same code always yields the same
// object for Is to match.
const Error& AgentOpCode(std::string_view code) {
  static std::mutex mu;
  static std::map<std::string, Error, std::less<>> codes;
  std::lock_guard lock(mu);
  auto it = codes.find(code);
  if (it == codes.end()) it = codes.emplace(std::string(code), Error::New(std::string(code))).first;
  return it->second;
}

}  // namespace caldrix::trusted
