/*
 * Appends each log record to a descriptor as one JSON line under a mutex, and reports only the
 * first failed write to a separate notice sink.
 */
#include "core/file_sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace caldrix::log {

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write of zero bytes counts as EIO instead of looping forever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

FileSink::FileSink(int fd, std::shared_ptr<Sink> notice) : fd_(fd), notice_(std::move(notice)) {}

FileSink::~FileSink() { Close(); }

void FileSink::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::fdatasync(fd_);
    ::close(fd_);
  }
  // Close can run twice, once directly and once from the destructor; the second call finds -1 and
  // does nothing.
  fd_ = -1;
}

void FileSink::Write(const Record& record) {
  const std::string line = FormatJson(record) + '\n';
  int err = 0;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    err = WriteAll(fd_, line);
    // Later records are still tried: space may come back.
    if (err == 0 || told_) return;
    // The notice is sent once per sink, and only after the lock is released.
    told_ = true;
  }
  if (notice_) {
    notice_->Write(Record{std::chrono::system_clock::now(), Level::Warn,
                          std::string(kLogFileFailedMsg), {{"error", Error::FromErrno(err)}}});
  }
}

void FileSink::Flush() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::fdatasync(fd_);
}

}  // namespace caldrix::log
