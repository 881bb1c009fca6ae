// caldrix-portal-sim: a stand-in for the portal's server on loopback, with a
// certificate authority of its own, for tests and manual runs of the client.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "https_server.hpp"
#include "listener.hpp"
#include "portal_handlers.hpp"
#include "sim_config.hpp"
#include "test_ca.hpp"
#include "tunnel_endpoint.hpp"
#include "webdav_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace caldrix;
using namespace caldrix::portalsim;

// Printed for --help, and appended to the error when --config is missing.
constexpr const char* kUsage =
    "usage: caldrix-portal-sim --config=PATH [--exit-with-parent]\n"
    "  Serves the portal's calls, the compatibility service and WebDAV shares over\n"
    "  HTTPS and the tunnel endpoint over TLS, all on loopback. Writes its CA, a\n"
    "  client certificate pair, state.json, calls.jsonl and tunnels.jsonl into the\n"
    "  config's \"dir\", and prints the state as one JSON line on stdout.\n"
    "  --exit-with-parent  end when the process that started it ends\n";

// Writes to "<path>.tmp" and sets its permissions before the rename. The file therefore appears at
// its final name already carrying its final mode; for the client key that mode is owner-only.
Status WriteFile(const fs::path& path, const std::string& content, fs::perms perms) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Fail("cannot write " + tmp.string());
    out << content;
    if (!out.flush()) return Fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::permissions(tmp, perms, ec);
  // Renamed into place so a reader never sees half a file.
  fs::rename(tmp, path, ec);
  if (ec) return Fail("cannot rename " + tmp.string() + ": " + ec.message());
  return Ok();
}

// Returns 1 so that main can write `return Die(...)` at every failure.
int Die(const std::string& message) {
  std::cerr << "caldrix-portal-sim: " << message << "\n";
  return 1;
}

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The simulator's own children, ended by pid however main returns.
struct Children {
  std::vector<pid_t> pids;
  // Because stopping happens in the destructor, every early `return Die(...)` after a WebDAV
  // server has started still ends that server.
  ~Children() {
    for (pid_t pid : pids) StopWebdavServer(pid);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  bool exitWithParent = false;
  // Arguments may come in any order and unknown ones are ignored. A later --config overrides an
  // earlier one, and --help returns as soon as it is reached.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // 9 is the length of "--config=".
    if (a.starts_with("--config=")) configPath = a.substr(9);
    if (a == "--exit-with-parent") exitWithParent = true;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  if (exitWithParent) {
    // Note: the signal follows the thread that started us, not its process.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the process has already been reparented (to pid
    // 1 here), and the death signal would never arrive.
    if (::getppid() == 1) return Die("parent already gone");
  }
  if (configPath.empty()) return Die("--config=PATH is required\n" + std::string(kUsage));
  auto config = LoadSimConfig(configPath);
  if (!config) return Die(config.error().Text());

  const fs::path dir = config->dir;
  std::error_code ec;
  // Creating dir/client creates dir too.
  fs::create_directories(dir / "client", ec);
  if (ec) return Die("cannot create " + dir.string() + ": " + ec.message());

  // A fresh CA is made on every run, so certificates written by an earlier run no longer verify.
  auto ca = MakeCA("Caldrix Portal Simulator CA");
  if (!ca) return Die(ca.error().Text());
  auto server = IssueCert(*ca, "localhost", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}, Usage::Server);
  if (!server) return Die(server.error().Text());
  auto client = IssueCert(*ca, "caldrix-test-client", {}, Usage::Client);
  if (!client) return Die(client.error().Text());

  // That is 0644 for the CA and client certificate, and 0600 for the client's private key.
  const auto pub = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                   fs::perms::others_read;
  const auto priv = fs::perms::owner_read | fs::perms::owner_write;
  const fs::path caFile = dir / "ca.crt";
  const fs::path clientCert = dir / "client" / "client.crt";
  const fs::path clientKey = dir / "client" / "client.key";
  for (const auto& [path, content, perms] :
       {std::tuple{caFile, ca->cert, pub}, std::tuple{clientCert, client->cert, pub},
        std::tuple{clientKey, client->key, priv}}) {
    // The first file that fails to write ends the run.
    if (auto st = WriteFile(path, content, perms); !st) return Die(st.error().Text());
  }

  // Shares served from a folder get their WebDAV server before any thread starts.
  Children children;
  // Shares with no root keep -1, which is what state.json reports as their serverPid.
  std::vector<pid_t> serverPids(config->shares.size(), -1);
  for (std::size_t i = 0; i < config->shares.size(); ++i) {
    ShareConfig& share = config->shares[i];
    // A share without a root is not served from a folder; it keeps whatever upstream its
    // configuration gives.
    if (share.root.empty()) continue;
    // Each started server logs to a file named by the share's index, for example webdav-0.log for
    // the first share.
    auto started = StartWebdavServer(config->rclone, share,
                                     (dir / ("webdav-" + std::to_string(i) + ".log")).string());
    if (!started) return Die(started.error().Text());
    // The pid is recorded before SetUpstream, so a failure in SetUpstream still stops this child.
    children.pids.push_back(started->pid);
    serverPids[i] = started->pid;
    if (auto st = SetUpstream(share, started->url); !st) return Die(st.error().Text());
  }

  // The concurrency hint of 1 matches the single io.run call below: every handler and relay runs
  // on the main thread.
  boost::asio::io_context io(1);
  // Shares that want a client certificate need it asked for on every connection.
  const bool anyShareWantsCert = std::any_of(config->shares.begin(), config->shares.end(),
                                             [](const ShareConfig& s) { return s.requireClientCert; });
  // If the whole portal requires a client certificate, the handshake demands one. If only some
  // shares do, it is merely requested, and shareRequest rejects the connection per share when
  // clientCertVerified is false. The tunnel context below never asks for one.
  auto httpTls = MakeServerTls(*server, ca->cert,
                               config->requireClientCert ? ClientCerts::Required
                               : anyShareWantsCert       ? ClientCerts::Requested
                                                         : ClientCerts::None);
  if (!httpTls) return Die(httpTls.error().Text());
  auto tunnelTls = MakeServerTls(*server);
  if (!tunnelTls) return Die(tunnelTls.error().Text());
  auto httpListener = Listen(io, config->listen, config->port);
  if (!httpListener) return Die(httpListener.error().Text());
  auto tunnelListener = Listen(io, config->listen, config->tunnelPort);
  if (!tunnelListener) return Die(tunnelListener.error().Text());
  // The real ports are read back because the configured ones may be 0.
  const int port = httpListener->local_endpoint().port();
  const int tunnelPort = tunnelListener->local_endpoint().port();

  const std::string host = UrlHost(config->listen);
  const std::string url = "https://" + host + ":" + std::to_string(port);
  const fs::path callsFile = dir / "calls.jsonl";
  const fs::path tunnelsFile = dir / "tunnels.jsonl";
  nlohmann::json shares = nlohmann::json::array();
  for (std::size_t i = 0; i < config->shares.size(); ++i) {
    const ShareConfig& s = config->shares[i];
    shares.push_back({{"prefix", s.prefix}, {"url", url + s.prefix}, {"upstream", s.upstream},
                      {"root", s.root}, {"serverPid", serverPids[i]}});
  }
  // The tunnel server gets its own copy of the routes; sim receives the configuration separately.
  const std::vector<TunnelRoute> routes = config->tunnels;
  PortalSim sim(*config, callsFile.string(), SimEndpoints{host, tunnelPort});
  // Both handlers hold sim by reference. sim lives in main until after io.run returns.
  ServeHttps(std::move(*httpListener), *httpTls,
             HttpHandlers{[&sim](const SimRequest& req) { return sim.Handle(req); },
                          [&sim](const SimRequest& req, const SimResponse& resp) {
                            // Called once the upstream has answered a request that Handle returned
                            // as a Forward, so the record carries the upstream's status.
                            sim.RecordForwarded(req, resp);
                          }});
  ServeTunnels(std::move(*tunnelListener), *tunnelTls, routes,
               std::make_shared<JsonlFile>(tunnelsFile.string()));

  // Built only after both listeners are bound, so the ports and URLs in it are the real ones.
  const nlohmann::json state = {{"pid", static_cast<int>(::getpid())},
                                {"port", port},
                                {"url", url},
                                {"compatibilityUrl", url},
                                {"tunnelPort", tunnelPort},
                                {"tunnelAddress", host + ":" + std::to_string(tunnelPort)},
                                {"shares", shares},
                                {"caFile", caFile.string()},
                                {"clientCert", clientCert.string()},
                                {"clientKey", clientKey.string()},
                                {"callsFile", callsFile.string()},
                                {"tunnelsFile", tunnelsFile.string()}};
  // state.json is written before the same line goes to stdout, so whichever a caller waits for,
  // the file is already in place.
  if (auto st = WriteFile(dir / "state.json", state.dump() + "\n", pub); !st) return Die(st.error().Text());
  // endl flushes, so a parent reading the pipe gets the line at once.
  std::cout << state.dump() << std::endl;

  // A relay whose peer vanished must not end the simulator.
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // SIGINT or SIGTERM, including the SIGTERM from --exit-with-parent, stops the loop. main then
  // returns 0 and Children stops the WebDAV servers.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  // Blocks until a signal stops the io_context.
  io.run();
  return 0;
}
