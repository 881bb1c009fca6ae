/*
 * Buffers appended bytes and hands out complete lines one at a time. start_ marks where unread
 * data begins: Next advances it past each line, and Append compacts the buffer before adding more.
 * Rest takes the unterminated tail once the stream has ended.
 */
#include "agent_protocol/framing.hpp"

namespace caldrix::agent_protocol {

LineSplitter::LineSplitter(std::size_t maxLine) : maxLine_(maxLine) {}

void LineSplitter::Append(std::string_view bytes) {
  // Consumed lines are dropped only now, so Next stays cheap per line.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

LineSplitter::State LineSplitter::Next(std::string& line) {
  for (;;) {
    const std::size_t lf = buf_.find('\n', start_);
    if (lf == std::string::npos) {
      // With no line feed yet, the whole unread tail is measured, so more than maxLine_ bytes is
      // already too long.
      return buf_.size() - start_ > maxLine_ ? State::TooLong : State::NeedMore;
    }
    if (lf - start_ > maxLine_) return State::TooLong;
    std::size_t end = lf;
    if (end > start_ && buf_[end - 1] == '\r') --end;
    line.assign(buf_, start_, end - start_);
    start_ = lf + 1;
    // An empty line, or one holding only a carriage return, loops on to the next line.
    if (!line.empty()) return State::Line;
  }
}

bool LineSplitter::Rest(std::string& line) {
  std::size_t end = buf_.size();
  if (end > start_ && buf_[end - 1] == '\r') --end;
  // An empty or carriage-return-only tail, or one over the limit, yields nothing.
  if (end <= start_ || end - start_ > maxLine_) return false;
  line.assign(buf_, start_, end - start_);
  start_ = buf_.size();
  return true;
}

}  // namespace caldrix::agent_protocol
