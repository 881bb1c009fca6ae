#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// The input with runs spelled short: 0xFE b lo hi stands for the byte b
// repeated lo + 256 * hi times, so small inputs reach size limits.
inline std::string Expand(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFE && i + 3 < size) {
      out.append(static_cast<std::size_t>(data[i + 2] | (data[i + 3] << 8)),
                 static_cast<char>(data[i + 1]));
      i += 3;
    } else {
      out += static_cast<char>(data[i]);
    }
  }
  return out;
}

}  // namespace caldrix::fuzz
