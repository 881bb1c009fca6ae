/*
 * Parses the command line, then runs the client either in a window or headless, and turns the
 * outcome into the process exit status. Termination signals are blocked first and --help returns
 * before anything else starts. Without --headless a window is opened before the app exists, and
 * failure to open it ends the process with status 2. Once the app is created, a scope guard
 * flushes and closes its log on the way out. A run error or any caught exception gives status 1;
 * otherwise the app lifecycle's exit status is returned.
 */
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>
#include <memory>

#include "client/app.hpp"
#include "shell/headless_shell.hpp"
#include "shell/window_loader.hpp"

namespace {

struct CommandLine {
  bool headless = false;
  bool help = false;
  std::string eventsPath;
  std::string pageInput;
  std::vector<std::string> args;  // as given, for a running instance
};

// Every argument is kept in args, recognised or not; unknown ones are otherwise ignored. Values
// are cut off by prefix length, so "--events=/tmp/e.jsonl" drops the 9 characters of "--events="
// and gives "/tmp/e.jsonl".
CommandLine ParseArgs(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    cl.args.emplace_back(a);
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
    "  --page-input=PATH   read page messages (JSON lines) from PATH, or '-' for stdin\n"
    "                      (headless only)\n";

// Only the exact value "1" turns the flag on; unset, empty or any other text such as "true" gives
// false.
bool EnvFlag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so only the shell receives SIGINT/SIGTERM.
  caldrix::shell::BlockTerminationSignals();
  const CommandLine cl = ParseArgs(argc, argv);
  if (cl.help) {
    std::cout << kUsage;
    return 0;
  }

  // The window needs a display; without one, say so before anything starts.
  std::unique_ptr<caldrix::shell::Shell> window;
  if (!cl.headless) {
    auto made = caldrix::shell::OpenWindow(
        {cl.eventsPath, CALDRIX_BUILD_ENV, cl.args, EnvFlag("CALDRIX_ALLOW_AUTOMATION")});
    if (!made) {
      std::cerr << "caldrix_client: " << made.error().Text() << "\n";
      return 2;
    }
    window = std::move(*made);
  }

  auto app = caldrix::client::App::NewApp();
  // Declared after app, so it is destroyed first and app is still alive when the log is flushed
  // and closed, whichever path leaves main.
  struct Guard {
    caldrix::client::App& app;
    ~Guard() {
      app.logger().Flush();
      app.closeLog();
    }
  } guard{*app};

  int status = 0;
  try {
    std::unique_ptr<caldrix::shell::Shell> headless;
    if (!window) {
      headless = std::make_unique<caldrix::shell::HeadlessShell>(
          caldrix::shell::HeadlessShell::Config{cl.eventsPath, cl.pageInput, CALDRIX_BUILD_ENV});
    }
    // Exactly one of the two is set here: the window if it was opened, otherwise the headless
    // shell made just above.
    caldrix::shell::Shell& shell = window ? *window : *headless;
    if (auto st = shell.Run(app->WindowOptions()); !st) {
      app->logger().Error(st.error().Text());
      status = 1;
    }
  } catch (const std::exception& e) {
    app->logger().Error("PANIC", {{"err", std::string(e.what())}});
    status = 1;
  } catch (...) {
    app->logger().Error("PANIC", {{"err", "unknown failure"}});
    status = 1;
  }
  // A failure in the run wins; only a clean run lets the lifecycle choose the exit code.
  return status != 0 ? status : app->lifecycle().ExitStatus();
}
