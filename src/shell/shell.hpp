#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace caldrix::shell {

using Json = nlohmann::json;

class Shell;

// A method the page may call. It answers through `reply`, at once or later
// from any thread; an error rejects the page's call with the error's text.
using ReplyFn = std::function<void(Result<Json>)>;
using BoundMethod = std::function<void(const Json& args, ReplyFn reply)>;

struct DialogOptions {
  std::string type;  // "question", "info", "warning", "error"
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string defaultButton;
  std::string cancelButton;
};

// What the program asks of its window.
struct Options {
  std::string title;
  int width = 0;
  int height = 0;
  std::uint8_t backgroundR = 0, backgroundG = 0, backgroundB = 0, backgroundA = 0;
  std::function<void(Shell&)> onStartup;
  std::function<void(Shell&)> onDomReady;
  std::function<void(Shell&)> onShutdown;
  // True keeps the window open.
  std::function<bool(Shell&)> onBeforeClose;
  std::string singleInstanceId;
  std::function<void(const std::vector<std::string>& args, const std::string& workingDir)>
      onSecondInstanceLaunch;
  std::map<std::string, BoundMethod> bound;
};

// The window around the page: runs the program's hooks, carries events both
// ways and answers bound calls. Emit and the window operations are safe from
// any thread.
class Shell {
 public:
  virtual ~Shell() = default;

  // Runs until the window closes (or the program is told to stop) and the
  // shutdown hook has returned.
  virtual Status Run(const Options& options) = 0;
  // Sends an event with positional values (a JSON array) to the page.
  virtual void Emit(const std::string& name, Json values) = 0;
  // Registers a listener for an event sent by the page.
  virtual void On(const std::string& name, std::function<void(const Json& values)> listener) = 0;
  virtual std::string BuildType() const = 0;
  virtual void Show() = 0;
  virtual void Unminimise() = 0;
  virtual void SetAlwaysOnTop(bool onTop) = 0;
  // The text of the chosen button.
  virtual Result<std::string> MessageDialog(const DialogOptions& options) = 0;
  // Whether a page is there to answer the program's questions.
  virtual bool CanAskUser() const { return true; }
  // Asks the shell to close the window and end Run.
  virtual void Quit() = 0;
};

}  // namespace caldrix::shell
