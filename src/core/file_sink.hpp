#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/logger.hpp"

namespace caldrix::log {

// Writes all of `bytes` to `fd`, going on after short writes and
// interruptions. Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view bytes);

// The program's log file as a sink. The file may stop taking records (disk
// full, a file size limit, an I/O error); the program goes on without it,
// and the first failure is told once through `notice` (the program's other
// output), not once per record.
class FileSink : public Sink {
 public:
  FileSink(int fd, std::shared_ptr<Sink> notice);  // owns `fd`
  ~FileSink() override;
  void Write(const Record& record) override;
  void Flush() override;
  // Ends writing for good, so a late record never lands in a file that
  // reused the descriptor's number.
  void Close();

 private:
  std::mutex mu_;
  int fd_;
  std::shared_ptr<Sink> notice_;
  bool told_ = false;
};

// The text of the one notice a FileSink gives when its file fails.
inline constexpr std::string_view kLogFileFailedMsg =
    "Log file cannot be written; records go to standard output only";

}  // namespace caldrix::log
