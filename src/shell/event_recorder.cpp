/*
 * Appends the shell's events and the bridge's answers as JSON lines to a file only this user can
 * read. One mutex keeps lines from different threads whole, and until Open succeeds every line is
 * dropped.
 */
#include "shell/event_recorder.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/private_files.hpp"

namespace caldrix::shell {

EventRecorder::~EventRecorder() {
  if (file_ != nullptr) std::fclose(file_);
}

Status EventRecorder::Open(const std::string& path) {
  // An empty path counts as success and leaves the recorder silent.
  if (path.empty()) return Ok();
  std::lock_guard lock(mu_);
  // The events carry session secrets: the file is this user's alone.
  auto fd = OpenPrivateAppend(path);
  if (!fd) return FailWrap("open events file " + path, fd.error());
  file_ = ::fdopen(*fd, "a");
  if (file_ == nullptr) {
    // errno is saved before close can change it. The descriptor is closed because no FILE took
    // ownership of it.
    const int err = errno;
    ::close(*fd);
    return FailWrap("open events file " + path, Error::FromErrno(err));
  }
  return Ok();
}

void EventRecorder::Write(const Json& line) {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return;
  // Invalid UTF-8 is replaced rather than thrown on; each line is flushed at once.
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fputs(text.c_str(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

void EventRecorder::Event(const std::string& name, const Json& values) {
  Write(Json{{"event", name}, {"values", values}});
}

void EventRecorder::Result(const Json& message) {
  // A message without "ok" is recorded as false.
  Json line = {{"result", message.value("id", Json())}, {"ok", message.value("ok", false)}};
  if (message.contains("value")) line["value"] = message["value"];
  if (message.contains("error")) line["error"] = message["error"];
  Write(line);
}

}  // namespace caldrix::shell
