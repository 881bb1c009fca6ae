// Messages from the page to the window's bridge: events and bound calls with
// their arguments. Each call with a string method and an id gets exactly one
// answer carrying that id; events and malformed messages get none.
#include <string>

#include "client/ui_types.hpp"
#include "core/json_limits.hpp"
#include "fuzz_check.hpp"
#include "shell/page_bridge.hpp"

namespace {

using caldrix::fuzz::Require;
using Json = nlohmann::json;

struct Bridge {
  std::vector<Json> sent;
  int events = 0;
  caldrix::shell::PageBridge bridge{[this](const Json& m) {
    (void)m.dump();  // the window sends it as text
    sent.push_back(m);
  }};
  Bridge() {
    std::map<std::string, caldrix::shell::BoundMethod> methods;
    methods["SaveSettings"] = [](const Json& args, caldrix::shell::ReplyFn reply) {
      auto s = caldrix::client::DecodeSettings(args.empty() ? Json() : args[0]);
      if (!s) return reply(caldrix::Fail(s.error()));
      reply(caldrix::client::ToJson(*s));
    };
    methods["GetOS"] = [](const Json&, caldrix::shell::ReplyFn reply) { reply(Json("linux")); };
    bridge.SetMethods(std::move(methods));
    bridge.On("log", [this](const Json& values) {
      Require(values.is_array());
      ++events;
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bridge* b = new Bridge;
  b->sent.clear();
  const std::string text(caldrix::fuzz::AsText(data, size));
  b->bridge.HandleMessage(text);
  const Json msg = caldrix::ParseOrDiscarded(text);
  const bool isCall = msg.is_object() && msg.contains("kind") && msg["kind"] == "call" &&
                      msg.contains("id") && msg.contains("method") && msg["method"].is_string();
  Require(b->sent.size() == (isCall ? 1u : 0u));
  if (isCall) {
    const Json& answer = b->sent.front();
    Require(answer["kind"] == "result" && answer["id"] == msg["id"] && answer["ok"].is_boolean());
  }
  return 0;
}
