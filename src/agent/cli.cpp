/*
 * Parses the agent's command line and runs one of its modes: the socket server under systemd or in
 * a console, installing and driving the systemd unit, querying a running agent's status, the pause
 * between crash restarts, or printing the version. Main takes the command from argv[1] and passes
 * the rest to parseFlags, which fills a Flags record with the environment, socket path and json
 * switch. runServer blocks SIGINT and SIGTERM before the Server is built, starts it, waits for one
 * of those signals, then shuts down and closes the log. Bad usage and errors leave through usage
 * or fatal, which exit the process with 2 or 1 instead of returning.
 */
#include "agent/cli.hpp"

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/admin_status.hpp"
#include "agent/journal_sink.hpp"
#include "agent/logs.hpp"
#include "agent/recovery_pause.hpp"
#include "agent/server.hpp"
#include "agent/service_install.hpp"
#include "agent_protocol/protocol.hpp"

namespace caldrix::agent {
namespace {

// Exit status for wrong usage, kept apart from the status 1 that fatal uses for runtime failures.
constexpr int kUsageExit = 2;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "caldrix-agent %s — Caldrix Client privileged agent\n"
               "\n"
               "Usage:\n"
               "  caldrix-agent run                       run as a service (invoked by systemd)\n"
               "  caldrix-agent debug [-env dev]          run in console (as root)\n"
               "  caldrix-agent service install [-env dev]\n"
               "  caldrix-agent service uninstall\n"
               "  caldrix-agent service start\n"
               "  caldrix-agent service stop\n"
               "  caldrix-agent status [--json]\n"
               "  caldrix-agent recovery-pause            pause between restarts (invoked by systemd)\n"
               "  caldrix-agent version\n",
               agent_protocol::ProductVersion());
  // Exits instead of returning, so runServiceCmd and Main can end on a usage() call without a
  // return value.
  std::exit(kUsageExit);
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  std::exit(1);
}

// Defaults before parsing; socket stays empty here and parseFlags fills it from SocketPath when no
// option set it.
struct Flags {
  std::string env = "production";
  std::string socket;
  bool json = false;
};

void FlagHelp(const std::string& cmd) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -env string\n"
               "    \tenvironment: \"production\" (the default) or \"dev\" (default \"production\")\n"
               "  -socket string\n"
               "    \tagent socket path (default \"%s\", or $%s)\n",
               cmd.c_str(), std::string(agent_protocol::kDefaultSocketPath).c_str(), agent_protocol::kSocketEnv);
}

// Single- or double-dash options, the value next or after "="; parsing stops
// at the first argument that is not an option.
Flags parseFlags(const std::string& cmd, const std::vector<std::string>& args, bool allowJson) {
  Flags f;
  // Example: {"--env=dev", "-socket", "/tmp/s"} first strips "--" and splits at "=" into env and
  // "dev"; the second has no "=", so its value is the next argument and i steps past it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // A lone "-" or any argument without a leading dash ends option parsing; it and everything
    // after it are ignored.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    // Removes one or two dashes, so "-env" and "--env" are the same option.
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (const auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
    }
    if (a == "h" || a == "help") {
      FlagHelp(cmd);
      std::exit(0);
    }
    // json is a switch only where allowJson is set and only without "=value"; "--json=1", or json
    // on another command, falls through to the unknown-flag error.
    if (a == "json" && allowJson && !value) {
      f.json = true;
      continue;
    }
    if (a != "env" && a != "socket") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", a.c_str());
      FlagHelp(cmd);
      std::exit(kUsageExit);
    }
    // The next argument is taken as the value even if it starts with a dash, so "-env -socket"
    // sets env to "-socket".
    if (!value) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", a.c_str());
        FlagHelp(cmd);
        std::exit(kUsageExit);
      }
      value = args[++i];
    }
    (a == "env" ? f.env : f.socket) = *value;
  }
  // Any value other than "dev" becomes "production"; for example "-env staging" runs as production
  // without an error.
  f.env = f.env == "dev" ? "dev" : "production";
  // An absent socket option, or one given as "", falls back to SocketPath().
  if (f.socket.empty()) f.socket = agent_protocol::SocketPath();
  return f;
}

// Blocks the stop signals in every thread, so the main thread can wait for them.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads created later inherit this mask, so it must be set before any worker exists; a worker
  // with the signals unblocked could otherwise take the default action and end the process before
  // sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void WaitForStop(const sigset_t& set) {
  int sig = 0;
  // Retries only when sigwait itself fails; which of the two signals arrived is not looked at.
  while (sigwait(&set, &sig) != 0) {
  }
}

int runServer(const Flags& f, bool console, const CliDeps& deps) {
  // The service's events also go to the system journal.
  auto logs = NewLogger(console, console ? nullptr : std::make_shared<JournalSink>());
  // A logger that cannot be made ends the process before signals are blocked or the server is
  // built.
  if (!logs) fatal(logs.error().Text());
  // Done before the Server is constructed so that every thread it starts inherits the blocked
  // mask.
  const sigset_t stops = BlockStopSignals();
  ServerOptions options;
  options.socketPath = f.socket;
  auto server = std::make_unique<Server>(logs->logger, f.env, agent_protocol::ProductVersion(),
                                         deps.makeStarter(logs->logger, f.env), std::move(options));
  // On failure the error is logged, the console gets a hint or systemd gets a STATUS line for its
  // unit status, the log file is flushed and the exit status is 1.
  if (auto st = server->Start(); !st) {
    logs->logger.Error("agent start failed", {{"error", st.error()}});
    if (console) {
      std::fprintf(stderr,
                   "Hint: run as root, and stop the CaldrixAgent service first (the socket allows a "
                   "single instance).\n");
    } else {
      sd_notifyf(0, "STATUS=start failed: %s", st.error().Text().c_str());
    }
    logs->file->Flush();
    return 1;
  }
  if (console) {
    std::printf("caldrix-agent %s running (env %s) — Ctrl+C to exit\n", agent_protocol::ProductVersion(), f.env.c_str());
    std::fflush(stdout);
  } else {
    // Sent only after Start succeeded, telling systemd the service is up.
    sd_notify(0, "READY=1");
    logs->logger.Info("Caldrix Agent started", {{"version", agent_protocol::ProductVersion()}, {"env", f.env}});
  }
  WaitForStop(stops);
  // Tells systemd the stop has begun; console mode has no notify socket to tell.
  if (!console) sd_notify(0, "STOPPING=1");
  logs->logger.Info("Caldrix Agent stopping");
  // Shutdown and destruction come before the flush and close, so records written while the server
  // tears down still reach the log file.
  server->Shutdown();
  server.reset();
  logs->file->Flush();
  logs->file->Close();
  return 0;
}

std::shared_ptr<agent_service::ServiceControl> services(const CliDeps& deps) {
  // A caller may supply its own ServiceControl; with none, systemctl is used.
  return deps.services ? deps.services : agent_service::NewSystemctl();
}

void requireRoot() {
  // Checks the effective uid, so a setuid or sudo run counts as root.
  if (::geteuid() != 0) fatal("connect to service manager (administrator required): run as root");
}

int runServiceCmd(const std::string& sub, const std::vector<std::string>& args, const CliDeps& deps) {
  const std::string name(agent_service::kServiceName);
  if (sub == "install") {
    // Flags are parsed before the root check, so "-h" prints help for any user.
    const Flags f = parseFlags("service install", args, false);
    requireRoot();
    std::error_code ec;
    // /proc/self/exe names the running binary, and that path is what InstallService receives.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) fatal("resolve executable path: " + ec.message());
    // The result nests an optional error: an outer failure is fatal, while an inner error means
    // the unit was installed but granting start to local users failed, which is only a warning and
    // still exits 0.
    auto r = InstallService(*services(deps), DefaultServicePaths(), exe.string(), f.env);
    if (!r) fatal(r.error().Text());
    if (*r) {
      std::fprintf(stderr, "warning: granting start to local users failed (self-heal disabled): %s\n",
                   (*r)->Text().c_str());
    }
    std::printf("service %s installed (%s)\n", name.c_str(), f.env.c_str());
    return 0;
  }
  // These subcommands take no flags; any further arguments are ignored.
  if (sub == "uninstall" || sub == "start" || sub == "stop") {
    requireRoot();
    auto svc = services(deps);
    Status st = sub == "uninstall" ? UninstallService(*svc, DefaultServicePaths())
                : sub == "start"   ? StartServiceCmd(*svc)
                                   : StopServiceCmd(*svc);
    if (!st) fatal(st.error().Text());
    const char* done = sub == "uninstall" ? "removed" : sub == "start" ? "started" : "stopped";
    std::printf("service %s %s\n", name.c_str(), done);
    return 0;
  }
  // Unknown or missing subcommand.
  usage();
}

// The unit's ExecStopPost: after a crash, wait out the rest of this
// crash's recovery delay (systemd adds its RestartSec).
int runRecoveryPause() {
  // systemd sets SERVICE_RESULT for ExecStopPost; when it is unset an empty result is recorded.
  const char* result = std::getenv("SERVICE_RESULT");
  auto pause = RecordServiceEnd(RecoveryStateFile(), result != nullptr ? result : "",
                                std::chrono::system_clock::now());
  if (!pause) fatal(pause.error().Text());
  // The result holds an optional duration; with no duration there is nothing to wait for. The
  // printed figure adds kRestartSec to the sleep: were the pause 20 s and kRestartSec 5 s, it
  // would print 25 s but sleep 20 s here.
  if (*pause) {
    std::printf("restart in %llds after %s\n", static_cast<long long>((**pause + kRestartSec).count()), result);
    std::fflush(stdout);
    std::this_thread::sleep_for(**pause);
  }
  return 0;
}

int runStatus(const std::vector<std::string>& args) {
  const Flags f = parseFlags("status", args, true);
  // Checked after the flags, so "-h" still works for ordinary users.
  if (::geteuid() != 0) fatal("status: root only");
  auto s = QueryAdminStatus(f.socket);
  if (!s) fatal(s.error().Text());
  // JSON gets a trailing newline here; the table is formatted against the current time and printed
  // as it comes.
  if (f.json) std::printf("%s\n", agent_protocol::ToJson(*s).c_str());
  else std::printf("%s", FormatAdminTable(*s, std::chrono::system_clock::now()).c_str());
  return 0;
}

}  // namespace

int Main(int argc, char** argv, CliDeps deps) {
  if (argc < 2) usage();
  const std::string cmd = argv[1];
  // rest drops the program name and the command.
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (cmd == "run") {
    const Flags f = parseFlags("run", rest, false);
    // systemd sets these for the processes it starts.
    const char* inv = std::getenv("INVOCATION_ID");
    const char* notify = std::getenv("NOTIFY_SOCKET");
    // Refuses only when both variables are unset or empty; either one alone is enough to run.
    if ((inv == nullptr || *inv == '\0') && (notify == nullptr || *notify == '\0'))
      fatal("'run' is meant to be started by systemd; use 'caldrix-agent debug' for console mode");
    return runServer(f, false, deps);
  }
  if (cmd == "debug") return runServer(parseFlags("debug", rest, false), true, deps);
  if (cmd == "service") {
    if (rest.empty()) usage();
    // rest[0] is the service subcommand; only the arguments after it go on to flag parsing.
    return runServiceCmd(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()), deps);
  }
  if (cmd == "status") return runStatus(rest);
  if (cmd == "recovery-pause") return runRecoveryPause();
  if (cmd == "version") {
    std::printf("caldrix-agent %s (protocol %d)\n", agent_protocol::ProductVersion(), agent_protocol::kProtocolVersion);
    return 0;
  }
  usage();
}

}  // namespace caldrix::agent
