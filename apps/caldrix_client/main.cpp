#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "client/app.hpp"
#include "shell/headless_shell.hpp"

namespace {

struct CommandLine {
  bool headless = false;
  bool help = false;
  std::string eventsPath;
  std::string pageInput;
};

CommandLine ParseArgs(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--headless") {
      cl.headless = true;
    } else if (a.starts_with("--events=")) {
      cl.eventsPath = a.substr(9);
    } else if (a.starts_with("--page-input=")) {
      cl.pageInput = a.substr(13);
    } else if (a == "--help" || a == "-h") {
      cl.help = true;
    }
  }
  return cl;
}

constexpr const char* kUsage =
    "usage: caldrix_client [--headless] [--events=PATH] [--page-input=PATH|-]\n"
    "  --headless          run without a window (no display needed)\n"
    "  --events=PATH       append every event sent to the page to PATH, one JSON line each\n"
    "  --page-input=PATH   read page messages (JSON lines) from PATH, or '-' for stdin\n";

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so only the shell receives SIGINT/SIGTERM.
  caldrix::shell::BlockTerminationSignals();
  const CommandLine cl = ParseArgs(argc, argv);
  if (cl.help) {
    std::cout << kUsage;
    return 0;
  }

  auto app = caldrix::client::App::NewApp();
  struct Guard {
    caldrix::client::App& app;
    ~Guard() {
      app.logger().Flush();
      app.closeLog();
    }
  } guard{*app};

  try {
    // The window shell arrives with its own build; until then every run is
    // headless, which is also what --headless asks for.
    caldrix::shell::HeadlessShell shell({cl.eventsPath, cl.pageInput, "production"});
    if (auto st = shell.Run(app->WindowOptions()); !st) {
      app->logger().Error(st.error().Text());
    }
  } catch (const std::exception& e) {
    app->logger().Error("PANIC", {{"err", std::string(e.what())}});
  } catch (...) {
    app->logger().Error("PANIC", {{"err", "unknown failure"}});
  }
  return 0;
}
