#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace caldrix::agent_protocol {

// Splits a byte stream into lines at line feeds, drops a carriage return
// before the line feed and skips empty lines. A line longer than the limit
// (before its line feed) is reported instead of being buffered further.
class LineSplitter {
 public:
  enum class State { Line, NeedMore, TooLong };

  explicit LineSplitter(std::size_t maxLine);
  void Append(std::string_view bytes);
  State Next(std::string& line);
  // At the end of the stream: the last line without a line feed, if any.
  bool Rest(std::string& line);

 private:
  std::size_t maxLine_;
  std::string buf_;
  std::size_t start_ = 0;
};

}  // namespace caldrix::agent_protocol
