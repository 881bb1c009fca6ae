#pragma once

// Bytes read from a stream and not taken yet. Reading the stream in large
// pieces and cutting frames from them costs one TLS call per record instead
// of two per frame.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace caldrix::trusted {

class StagedBytes {
 public:
  explicit StagedBytes(std::size_t capacity) : buf_(new std::uint8_t[capacity]), capacity_(capacity) {}

  const std::uint8_t* Data() const { return buf_.get() + begin_; }
  std::size_t Size() const { return end_ - begin_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Moves what is left to the front, so that Room is as large as it can be.
  void Compact() {
    if (begin_ == 0) return;
    std::memmove(buf_.get(), Data(), Size());
    end_ -= begin_;
    begin_ = 0;
  }
  std::span<std::uint8_t> Room() { return {buf_.get() + end_, capacity_ - end_}; }
  void Filled(std::size_t n) { end_ += n; }
  void Clear() { begin_ = end_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;  // left uninitialised: only what was read is looked at
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace caldrix::trusted
