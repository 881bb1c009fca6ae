/*
 * Builds the table of named methods that the page can call. Each entry reads the page's JSON
 * argument array, calls into `App` and replies with a `Result`. Methods with nothing to return
 * reply with JSON null. `bindOn` queues the call either as a lifecycle task or on the blocking
 * pool's files queue, so the window's thread only queues work.
 */
#include "client/app.hpp"
#include "core/blocking_pool.hpp"
#include "client/ui_call_args.hpp"

namespace caldrix::client {

using nlohmann::json;

namespace {

using Call = std::function<Result<json>(const json& args)>;

// This turns a value-less `Status` into the JSON null reply, keeping the error when there is one.
Result<json> NoValue(const Status& st) {
  if (!st) return Fail(st.error());
  return json(nullptr);
}

}  // namespace

std::map<std::string, shell::BoundMethod> App::boundMethods() {
  // Calls run on the application's tasks, never on the window's thread, and
  // answer the page when they are done; those that read or write files run
  // on the blocking pool, never on an I/O thread.
  auto bindOn = [this](bool filesCall, Call call) -> shell::BoundMethod {
    return [this, filesCall, call = std::move(call)](const json& args, shell::ReplyFn reply) {
      // The call runs later, after the handler has returned, so `call` and `args` are copied and
      // `reply` is moved into the task, which answers exactly once.
      auto run = [call, args, reply = std::move(reply)] { reply(call(args)); };
      if (filesCall) {
        lifecycle_.PostBlocking(BlockingKind::kFiles, std::move(run));
      } else {
        lifecycle_.Post(std::move(run));
      }
    };
  };
  auto bind = [bindOn](Call call) { return bindOn(false, std::move(call)); };
  auto bindFiles = [bindOn](Call call) { return bindOn(true, std::move(call)); };
  // Reads a uuid and an objId as text at positions 0 and 1. It reports the first one that is
  // missing or wrong and calls `f` only when both are valid.
  auto uuidObjId = [](const json& args,
                      const std::function<void(const std::string&, const std::string&)>& f)
      -> Result<json> {
    auto uuid = Text(args, 0);
    if (!uuid) return Fail(uuid.error());
    auto objId = Text(args, 1);
    if (!objId) return Fail(objId.error());
    f(*uuid, *objId);
    return json(nullptr);
  };

  std::map<std::string, shell::BoundMethod> m;
  m["GetAppInfo"] = bind([this](const json&) -> Result<json> { return ToJson(GetAppInfo()); });
  m["GetCapabilities"] =
      bind([this](const json&) -> Result<json> { return ToJson(GetCapabilities()); });
  m["GetOS"] = bind([this](const json&) -> Result<json> { return GetOS(); });
  m["GetSettings"] = bind([this](const json&) -> Result<json> { return ToJson(settings_.Get()); });
  m["SaveSettings"] = bindFiles([this](const json& args) -> Result<json> {
    // With no argument, `DecodeSettings` is given null, and rejecting it is left to that function.
    auto settings = DecodeSettings(args.empty() ? json() : args[0]);
    if (!settings) return Fail(settings.error());
    return NoValue(settings_.Save(*settings));
  });
  // The autostart calls go to the files queue because they touch files.
  m["EnableAutostart"] = bindFiles([this](const json&) { return NoValue(settings_.EnableAutostart()); });
  m["DisableAutostart"] = bindFiles([this](const json&) { return NoValue(settings_.DisableAutostart()); });
  m["GetAutostartStatus"] = bindFiles([this](const json&) -> Result<json> {
    auto on = settings_.AutostartStatus();
    if (!on) return Fail(on.error());
    return *on;
  });
  m["OpenVolume"] = bind([this, uuidObjId](const json& args) {
    return uuidObjId(args, [this](const auto& u, const auto& o) { OpenVolume(u, o); });
  });
  m["OpenVolumeAndSelectFile"] = bind([this](const json& args) -> Result<json> {
    auto uuid = Text(args, 0);
    auto objId = Text(args, 1);
    auto path = Text(args, 2);
    // All three are read first, and the first failure in argument order is the one reported.
    for (const auto* a : {&uuid, &objId, &path}) {
      if (!*a) return Fail(a->error());
    }
    OpenVolumeAndSelectFile(*uuid, *objId, *path);
    return json(nullptr);
  });
  m["OpenAndSelectLogFile"] = bind([this](const json&) -> Result<json> {
    OpenAndSelectLogFile();
    return json(nullptr);
  });
  m["RemoveRequest"] = bind([this, uuidObjId](const json& args) {
    return uuidObjId(args, [this](const auto& u, const auto& o) { RemoveRequestInBackground(u, o); });
  });
  m["AnswerPortalApproval"] = bind([this](const json& args) -> Result<json> {
    // Exactly two arguments are required. For example, `[3, true]` passes, while `[-1, true]`,
    // `[3.0, true]` or `["3", true]` fail, because only a non-negative JSON integer counts as
    // unsigned.
    if (args.size() != 2 || !args[0].is_number_unsigned() || !args[1].is_boolean()) {
      return Fail("AnswerPortalApproval takes a question id and true or false");
    }
    return notices_.AnswerPortal(args[0].get<std::uint64_t>(), args[1].get<bool>());
  });
  m["Log"] = bind([this](const json& args) -> Result<json> {
    // The message at position 1 is required. The level and attributes are optional and default to
    // null when absent.
    auto message = Text(args, 1);
    if (!message) return Fail(message.error());
    Log(LevelArg(args.empty() ? json() : args[0]), *message,
        AttrsArg(args.size() > 2 ? args[2] : json()));
    return json(nullptr);
  });
  m["SendEvent"] = bind([this](const json& args) -> Result<json> {
    auto name = Text(args, 0);
    if (!name) return Fail(name.error());
    // An empty event name is refused before `SendEvent` is called; a missing payload becomes null.
    if (name->empty()) return Fail("event name must not be empty");
    SendEvent(*name, args.size() > 1 ? args[1] : json());
    return json(nullptr);
  });
  return m;
}

}  // namespace caldrix::client
