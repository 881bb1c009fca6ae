#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "trusted/clock_jump.hpp"

namespace caldrix::testing {

// The machine's clocks, with a boot clock the test moves ahead as a sleep
// (a suspend) would.
class SleepingClocks {
 public:
  trusted::ClockPairSource Source() const {
    return [slept = slept_] {
      auto r = trusted::ReadMachineClocks();
      r.boot += std::chrono::nanoseconds(slept->load());
      return r;
    };
  }
  void Sleep(std::chrono::seconds d) { *slept_ += std::chrono::nanoseconds(d).count(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> slept_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace caldrix::testing
