/*
 * Runs the agent under test inside a network namespace of its own and talks to it over its socket.
 * Netns creates the namespace with the ip tool and deletes it on destruction. AgentProcess
 * launches the agent through ip netns exec with a log directory in its environment, and Start
 * waits until the socket answers and the agent's log shows each probe connection closed.
 * LineClient wraps one dialled connection, writing JSON lines and reading them back with a
 * timeout, and StartRequest builds a start_tunnel request for it to send.
 */
#include "support/agent_process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "core/command.hpp"
#include "support/process.hpp"
#include "agent_protocol/rfc3339.hpp"

namespace caldrix::testing {
namespace {

// Numbers namespaces within this process; with the pid also in the name (pid 4321 and the third
// Netns give "cxagt4321n3"), parallel test programs and several namespaces in one test do not
// collide.
std::atomic<int> nsCounter{0};

// Discards the command's output and returns the std::system status, so 0 means the shell command
// succeeded.
int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

}  // namespace

Netns::Netns() : name_("cxagt" + std::to_string(::getpid()) + "n" + std::to_string(++nsCounter)) {
  Run("ip netns add " + name_);
}

Netns::~Netns() { Run("ip netns del " + name_); }

// Relies on ip exiting 0 only when the link is shown; any non-zero status reads as false.
bool Netns::HasLink(const std::string& link) const {
  return Run("ip -n " + name_ + " link show dev " + link) == 0;
}

AgentProcess::AgentProcess(std::string bin, std::string dir, const Netns& ns)
    : bin_(std::move(bin)),
      dir_(std::move(dir)),
      nsName_(ns.name()),
      socket_(dir_ + "/run/agent.sock"),
      logDir_(dir_ + "/logs"),
      out_(dir_ + "/agent-output.txt") {
  ::chmod(dir_.c_str(), 0755);
}

// Only a still-running child is killed and reaped; Wait sets pid_ to -1 after reaping, so a
// collected pid is not signalled here.
AgentProcess::~AgentProcess() {
  if (pid_ > 0 && ProcessRunning(pid_)) {
    ::kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::seconds(10));
  }
}

void AgentProcess::Launch() {
  // `ip netns exec` execs the agent, so the pid is the agent's own.
  auto env = env_;
  // Set on a copy after the caller's variables, so it replaces any CALDRIX_AGENT_LOG_DIR given
  // through SetEnv while env_ stays unchanged.
  env["CALDRIX_AGENT_LOG_DIR"] = logDir_;
  pid_ = Spawn({process::lookPath("ip"), "netns", "exec", nsName_, bin_, "debug", "-socket", socket_}, env, out_)
             .pid;
}

bool AgentProcess::Start() {
  Launch();
  const bool up = WaitUntil(
      [&] {
        // An agent that already exited ends the wait at once; the check after the wait then
        // reports failure instead of spending the full ten seconds.
        if (!ProcessRunning(pid_)) return true;
        return agent_protocol::Dial(socket_, std::chrono::milliseconds(200)).has_value();
      },
      std::chrono::seconds(10));
  if (!up || !ProcessRunning(pid_)) return false;
  // The probes above are connections too: wait until the agent let them go,
  // so a test starts with every place free.
  return WaitUntil(
      [&] {
        int open = 0;
        // Counts connections still open in the latest run: listening, connected, disconnected,
        // connected leaves 1, so the wait goes on until the last disconnect is logged.
        for (const auto& r : LogRecords()) {
          const std::string msg = r.value("msg", "");
          // A killed earlier run may have left connections without their end.
          if (msg == "agent listening") open = 0;
          open += msg == "client connected" ? 1 : msg == "client disconnected" ? -1 : 0;
        }
        return open == 0;
      },
      std::chrono::seconds(10));
}

void AgentProcess::Kill(int sig) {
  // Keeps pid -1 (never started or already reaped) from reaching kill, where it would mean every
  // process.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  auto r = WaitExit(pid_, timeout);
  // Once reaped the pid may be reused, so it is forgotten here.
  if (r) pid_ = -1;
  return r;
}

std::string AgentProcess::Output() const { return ReadFile(out_); }

std::vector<nlohmann::json> AgentProcess::LogRecords() const {
  const time_t now = ::time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char name[32];
  // The file name comes from the current local day, so only today's records are read.
  strftime(name, sizeof name, "/agent-%Y%m%d.log", &tmv);
  return ReadJsonLines(logDir_ + name);
}

std::optional<LineClient> LineClient::Connect(const std::string& socket) {
  auto conn = agent_protocol::Dial(socket, std::chrono::seconds(2));
  if (!conn) return std::nullopt;
  LineClient c;
  c.conn_ = *conn;
  return c;
}

void LineClient::Send(const nlohmann::json& msg) { SendRaw(msg.dump()); }

void LineClient::SendRaw(const std::string& line) { (void)conn_->WriteLine(line); }

std::optional<nlohmann::json> LineClient::Next(std::chrono::milliseconds timeout, bool* timedOut) {
  if (timedOut) *timedOut = false;
  // ReadLine yields an error, or an empty value at the end of the stream; only an errc::timed_out
  // error sets timedOut.
  auto line = conn_->ReadLine(timeout);
  if (!line) {
    if (timedOut) *timedOut = Is(line.error(), std::errc::timed_out);
    return std::nullopt;
  }
  if (!*line) return std::nullopt;
  // Parsed without exceptions: a line that is not JSON comes back as nlohmann's discarded value,
  // not as nullopt.
  return nlohmann::json::parse(**line, nullptr, false);
}

nlohmann::json LineClient::Call(const nlohmann::json& msg) {
  Send(msg);
  // End of stream, or a time-out after Next's default five seconds, yields a null json.
  return Next().value_or(nlohmann::json());
}

bool LineClient::Hello() {
  const auto r = Call({{"type", "request"}, {"op", "hello"}, {"params", {{"protocolVersion", 1}}}});
  return r.value("ok", false);
}

bool LineClient::ClosedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    bool timedOut = false;
    auto msg = Next(left, &timedOut);
    // Messages are read and dropped until the deadline; nullopt without a time-out means the
    // stream ended, which is the closed case.
    if (!msg) return !timedOut;
  }
}

nlohmann::json StartRequest(std::uint64_t id, const std::string& tunnelId, const std::string& server,
                            std::chrono::seconds expiresIn) {
  // expiresAt is now plus expiresIn, in the local zone as RFC 3339, so the default request expires
  // an hour ahead.
  const auto expiry = agent_protocol::InLocalZone(std::chrono::system_clock::now() + expiresIn);
  return {{"type", "request"},
          {"id", id},
          {"op", "start_tunnel"},
          {"params",
           {{"tunnelId", tunnelId},
            {"serverAddr", server},
            {"assignedIp", "10.8.0.2/24"},
            {"allowedIps", {"10.1.0.0/16"}},
            {"clientPrivateKey", std::string(64, 'a')},
            {"serverPublicKey", std::string(64, 'b')},
            {"expiresAt", agent_protocol::FormatRFC3339(expiry)}}}};
}

}  // namespace caldrix::testing
