#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "shell/shell.hpp"

namespace caldrix::shell {

// Appends what a shell shows the page, one JSON line each, flushed per line:
// {"event":N,"values":[...]}, {"result":I,"ok":B,"value"|"error":...} and
// {"shell":"show"} and the like. Without a path nothing is written.
class EventRecorder {
 public:
  EventRecorder() = default;
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  Status Open(const std::string& path);
  void Write(const Json& line);
  void Event(const std::string& name, const Json& values);
  // An answer of the page bridge ({"kind":"result",...}).
  void Result(const Json& message);

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

}  // namespace caldrix::shell
