// caldrix-portal-sim: a stand-in for the portal's server on loopback, with a
// certificate authority of its own, for tests and manual runs of the client.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "https_server.hpp"
#include "portal_handlers.hpp"
#include "sim_config.hpp"
#include "test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace caldrix;
using namespace caldrix::portalsim;

constexpr const char* kUsage =
    "usage: caldrix-portal-sim --config=PATH\n"
    "  Serves the portal's calls over HTTPS on loopback. Writes its CA, a client\n"
    "  certificate pair and state.json (port, url, file paths) into the config's\n"
    "  \"dir\", and prints the state as one JSON line on stdout.\n";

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

int Die(const std::string& message) {
  std::cerr << "caldrix-portal-sim: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--config=")) configPath = a.substr(9);
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  if (configPath.empty()) return Die("--config=PATH is required\n" + std::string(kUsage));
  auto config = LoadSimConfig(configPath);
  if (!config) return Die(config.error().Text());

  const fs::path dir = config->dir;
  std::error_code ec;
  fs::create_directories(dir / "client", ec);
  if (ec) return Die("cannot create " + dir.string() + ": " + ec.message());

  auto ca = MakeCA("Caldrix Portal Simulator CA");
  if (!ca) return Die(ca.error().Text());
  auto server = IssueCert(*ca, "localhost", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}, Usage::Server);
  if (!server) return Die(server.error().Text());
  auto client = IssueCert(*ca, "caldrix-test-client", {}, Usage::Client);
  if (!client) return Die(client.error().Text());

  const auto pub = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                   fs::perms::others_read;
  const auto priv = fs::perms::owner_read | fs::perms::owner_write;
  const fs::path caFile = dir / "ca.crt";
  const fs::path clientCert = dir / "client" / "client.crt";
  const fs::path clientKey = dir / "client" / "client.key";
  for (const auto& [path, content, perms] :
       {std::tuple{caFile, ca->cert, pub}, std::tuple{clientCert, client->cert, pub},
        std::tuple{clientKey, client->key, priv}}) {
    if (auto st = WriteFile(path, content, perms); !st) return Die(st.error().Text());
  }

  boost::asio::io_context io(1);
  const fs::path callsFile = dir / "calls.jsonl";
  PortalSim sim(*config, callsFile.string());
  ServerOptions options;
  options.host = config->listen;
  options.port = config->port;
  options.identity = *server;
  options.clientCa = ca->cert;
  options.requireClientCert = config->requireClientCert;
  auto port = ServeHttps(io, options, [&sim](const SimRequest& req) { return sim.Handle(req); });
  if (!port) return Die(port.error().Text());

  const std::string host = config->listen.find(':') != std::string::npos ? "[" + config->listen + "]"
                                                                           : config->listen;
  const nlohmann::json state = {{"pid", static_cast<int>(::getpid())},
                                {"port", *port},
                                {"url", "https://" + host + ":" + std::to_string(*port)},
                                {"caFile", caFile.string()},
                                {"clientCert", clientCert.string()},
                                {"clientKey", clientKey.string()},
                                {"callsFile", callsFile.string()}};
  if (auto st = WriteFile(dir / "state.json", state.dump() + "\n", pub); !st) return Die(st.error().Text());
  std::cout << state.dump() << std::endl;

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
