/*
 * Keeps the bound methods and event listeners under one mutex and dispatches each parsed page
 * message. Events go to every listener registered for their name. Calls go to the named method,
 * whose answer is sent back through send_ tagged with the call's id.
 */
#include "shell/page_bridge.hpp"
#include "core/json_limits.hpp"

namespace caldrix::shell {

void PageBridge::SetMethods(std::map<std::string, BoundMethod> methods) {
  std::lock_guard lock(mu_);
  methods_ = std::move(methods);
}

void PageBridge::On(const std::string& name, std::function<void(const Json& values)> listener) {
  std::lock_guard lock(mu_);
  listeners_[name].push_back(std::move(listener));
}

Json PageBridge::EventMessage(const std::string& name, Json values) {
  return Json{{"kind", "event"}, {"name", name}, {"values", std::move(values)}};
}

void PageBridge::HandleMessage(const std::string& text) {
  const Json msg = ParseOrDiscarded(text);
  if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string()) return;
  const std::string kind = msg["kind"].get<std::string>();
  if (kind == "event") {
    if (!msg.contains("name") || !msg["name"].is_string()) return;
    // Missing or non-array values reach listeners as an empty array.
    const Json values = msg.contains("values") && msg["values"].is_array() ? msg["values"]
                                                                           : Json::array();
    // Listeners are copied under the lock and run after it is released, so a listener may call On
    // without deadlocking on the non-recursive mutex.
    std::vector<std::function<void(const Json&)>> targets;
    {
      std::lock_guard lock(mu_);
      if (auto it = listeners_.find(msg["name"].get<std::string>()); it != listeners_.end())
        targets = it->second;
    }
    for (const auto& listener : targets) listener(values);
    return;
  }
  if (kind != "call" || !msg.contains("id") || !msg.contains("method") ||
      !msg["method"].is_string())
    return;
  const Json id = msg["id"];
  const std::string method = msg["method"].get<std::string>();
  const Json args = msg.contains("args") && msg["args"].is_array() ? msg["args"] : Json::array();
  BoundMethod target;
  {
    std::lock_guard lock(mu_);
    if (auto it = methods_.find(method); it != methods_.end()) target = it->second;
  }
  // The reply captures copies of send_ and the id, so a method may answer after HandleMessage has
  // returned, from any thread.
  auto reply = [send = send_, id](Result<Json> result) {
    if (result) {
      send(Json{{"kind", "result"}, {"id", id}, {"ok", true}, {"value", std::move(*result)}});
    } else {
      send(Json{{"kind", "result"}, {"id", id}, {"ok", false}, {"error", result.error().Text()}});
    }
  };
  // An unknown method still gets an answer, with ok false, so the page's call does not wait
  // forever.
  if (!target) {
    reply(Fail("unknown method: " + method));
    return;
  }
  // The method runs outside the lock, like the listeners.
  target(args, std::move(reply));
}

}  // namespace caldrix::shell
