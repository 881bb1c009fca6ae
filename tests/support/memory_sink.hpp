#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.hpp"

namespace caldrix::testing {

// Keeps the message of every record, for tests that check what was logged.
class MemorySink : public log::Sink {
 public:
  void Write(const log::Record& r) override {
    std::lock_guard lock(mu_);
    msgs_.push_back(r.msg);
  }
  int Count(const std::string& msg) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(msgs_.begin(), msgs_.end(), msg));
  }
  bool Has(const std::string& msg) { return Count(msg) > 0; }

 private:
  std::mutex mu_;
  std::vector<std::string> msgs_;
};

}  // namespace caldrix::testing
