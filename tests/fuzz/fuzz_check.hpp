#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// What every harness shares: the input as text, and the property check that
// stops the run when a parser breaks a rule (a crash libFuzzer records).
namespace caldrix::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void Require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace caldrix::fuzz
