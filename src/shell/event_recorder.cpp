#include "shell/event_recorder.hpp"

#include <cerrno>

namespace caldrix::shell {

EventRecorder::~EventRecorder() {
  if (file_ != nullptr) std::fclose(file_);
}

Status EventRecorder::Open(const std::string& path) {
  if (path.empty()) return Ok();
  std::lock_guard lock(mu_);
  file_ = std::fopen(path.c_str(), "a");
  if (file_ == nullptr) return FailWrap("open events file " + path, Error::FromErrno(errno));
  return Ok();
}

void EventRecorder::Write(const Json& line) {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return;
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fputs(text.c_str(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

void EventRecorder::Event(const std::string& name, const Json& values) {
  Write(Json{{"event", name}, {"values", values}});
}

void EventRecorder::Result(const Json& message) {
  Json line = {{"result", message.value("id", Json())}, {"ok", message.value("ok", false)}};
  if (message.contains("value")) line["value"] = message["value"];
  if (message.contains("error")) line["error"] = message["error"];
  Write(line);
}

}  // namespace caldrix::shell
