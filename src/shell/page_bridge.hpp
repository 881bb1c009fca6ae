#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace caldrix::shell {

// The page side of every shell: listeners for page events and dispatch of
// bound calls. Messages from the page are JSON texts:
//   {"kind":"event","name":N,"values":[...]}
//   {"kind":"call","id":I,"method":M,"args":[...]}
// and answers to calls are {"kind":"result","id":I,"ok":true,"value":V} or
// {"kind":"result","id":I,"ok":false,"error":"text"}.
class PageBridge {
 public:
  using Send = std::function<void(const Json& message)>;

  explicit PageBridge(Send send) : send_(std::move(send)) {}

  void SetMethods(std::map<std::string, BoundMethod> methods);
  void On(const std::string& name, std::function<void(const Json& values)> listener);
  // Handles one message from the page; malformed messages are ignored.
  void HandleMessage(const std::string& text);

  static Json EventMessage(const std::string& name, Json values);

 private:
  Send send_;
  std::mutex mu_;
  std::map<std::string, BoundMethod> methods_;
  std::map<std::string, std::vector<std::function<void(const Json&)>>> listeners_;
};

}  // namespace caldrix::shell
