/*
 * Standard base64 with the "+/" alphabet and "=" padding. Encode turns each 3 bytes into 4
 * characters and pads the tail. Decode accepts only whole 4-character groups, with padding only at
 * the very end, rejects nonzero leftover bits and reports the offset of the offending byte; empty
 * input gives empty output.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace caldrix::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps every byte to its 6-bit value, and to -1 if it is outside the alphabet, '=' included.
constexpr std::array<int, 256> MakeReverse() {
  std::array<int, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = i;
  return r;
}
constexpr auto kReverse = MakeReverse();

Error IllegalAt(std::size_t pos) {
  return Error::New("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

std::string Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4+2)/3*4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view text) {
  // The error points at the start of the incomplete tail, so 6 characters report byte 4.
  if (text.size() % 4 != 0) return Fail(IllegalAt(text.size() - text.size() % 4));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      const bool last = i + 4 == text.size();
      // '=' counts only in the third or fourth place of the final group. Once one has been seen,
      // any later non-'=' character fails below.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return Fail(IllegalAt(i + static_cast<std::size_t>(k)));
      v[k] = kReverse[static_cast<unsigned char>(c)];
      if (v[k] < 0) return Fail(IllegalAt(i + static_cast<std::size_t>(k)));
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) |
                            (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits below the last full byte must be zero, as strict decoders require.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      // Reports the last character before the padding, whose low bits were nonzero. "QR==" reports
      // position 1 because R leaves bits set that "QQ==" does not.
      return Fail(IllegalAt(i + 4 - static_cast<std::size_t>(pad) - 1));
    }
    out += static_cast<char>((n >> 16) & 0xff);
    // Padding drops trailing output bytes: one '=' leaves two bytes, and two leave one.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace caldrix::base64
