#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace caldrix::shell {

// The real window: a GTK 3 window with a WebKitGTK web view showing the page
// carried in the binary (app:// scheme). GTK runs on the thread that calls
// Run; Emit and the window operations may be called from any thread and are
// carried over to it.
class GtkShell : public Shell {
 public:
  struct Config {
    std::string eventsPath;  // also record events here, like the headless shell
    std::string buildType = "production";
    std::vector<std::string> args;  // handed to a running instance
    bool allowAutomation = false;   // let WebKitWebDriver drive the window
  };

  // Connects to the display; fails with a message that says how to run
  // without one.
  static Result<std::unique_ptr<GtkShell>> Create(Config config);
  ~GtkShell() override;

  Status Run(const Options& options) override;
  void Emit(const std::string& name, Json values) override;
  void On(const std::string& name, std::function<void(const Json& values)> listener) override;
  std::string BuildType() const override;
  void Show() override;
  void Unminimise() override;
  void SetAlwaysOnTop(bool onTop) override;
  Result<std::string> MessageDialog(const DialogOptions& options) override;
  void Quit() override;

  struct Impl;

 private:
  explicit GtkShell(Config config);
  std::unique_ptr<Impl> impl_;
};

}  // namespace caldrix::shell
