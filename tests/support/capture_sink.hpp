/*
 * Collects each log record written to it under a mutex, so concurrent writers and readers see a
 * consistent list. Readers get copies: Records returns all, WithMsg and Count match by message,
 * Has by level and message. AttrText turns one attribute's variant value into text.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/logger.hpp"

// Keeps every log record, attributes included, for tests to inspect.
namespace caldrix::testing {

class CaptureSink : public log::Sink {
 public:
  void Write(const log::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  std::vector<log::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  bool Has(log::Level level, const std::string& msg) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.level == level && r.msg == msg) return true;
    }
    return false;
  }
  std::vector<log::Record> WithMsg(const std::string& msg) const {
    std::lock_guard lock(mu_);
    std::vector<log::Record> out;
    for (const auto& r : records_) {
      if (r.msg == msg) out.push_back(r);
    }
    return out;
  }
  int Count(const std::string& msg) const { return static_cast<int>(WithMsg(msg).size()); }

 private:
  mutable std::mutex mu_;
  std::vector<log::Record> records_;
};

// The attribute `key` of a record as text ("" when absent).
inline std::string AttrText(const log::Record& r, const std::string& key) {
  // The first attribute with the key decides: an int64 of 42 gives "42", a bool "true" or "false",
  // an Error its Text, any other type "?".
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    if (const auto* s = std::get_if<std::string>(&a.value)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&a.value)) return std::to_string(*i);
    if (const auto* e = std::get_if<Error>(&a.value)) return e->Text();
    if (const auto* b = std::get_if<bool>(&a.value)) return *b ? "true" : "false";
    return "?";
  }
  return "";
}

}  // namespace caldrix::testing
