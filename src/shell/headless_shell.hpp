#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/event_recorder.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell.hpp"

namespace caldrix::shell {

// Blocks SIGINT and SIGTERM in the calling thread and every thread started
// after it, so the shell alone receives them (through sigtimedwait). A thread
// that was already running only records them for the shell to see.
void BlockTerminationSignals();

// A shell without a window, for tests and machines without a display. It
// records every event for the page, and what the window would have done, as
// one JSON line each in the events file: {"event":N,"values":[...]},
// {"shell":"show"}, {"result":I,"ok":B,...}. Page messages can be fed as
// lines on a file descriptor (the page input), in the page's own protocol.
class HeadlessShell : public Shell {
 public:
  struct Config {
    std::string eventsPath;  // empty: events are dropped
    std::string pageInput;   // empty: none; "-": standard input; else a path
    std::string buildType = "production";
  };

  explicit HeadlessShell(Config config);
  ~HeadlessShell() override;

  Status Run(const Options& options) override;
  void Emit(const std::string& name, Json values) override;
  void On(const std::string& name, std::function<void(const Json& values)> listener) override;
  std::string BuildType() const override { return config_.buildType; }
  void Show() override;
  void Unminimise() override;
  void SetAlwaysOnTop(bool onTop) override;
  Result<std::string> MessageDialog(const DialogOptions& options) override;
  // Only through the page input, which stands in for the window's page.
  bool CanAskUser() const override { return !config_.pageInput.empty(); }
  void Quit() override;

 private:
  void WriteLine(const Json& line);
  void ReadPageInput(int fd);

  Config config_;
  PageBridge bridge_;
  EventRecorder recorder_;
  std::atomic<bool> quit_{false};
  std::thread inputThread_;
};

}  // namespace caldrix::shell
