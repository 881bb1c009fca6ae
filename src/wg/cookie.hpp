#pragma once

// mac1/mac2 and cookie replies: the handshake's protection against floods.
// The checker is the receiving side (one per device), the generator the
// sending side (one per peer).

#include <cstdint>
#include <mutex>
#include <span>

#include "wg/crypto.hpp"
#include "wg/messages.hpp"
#include "wg/timings.hpp"

namespace caldrix::wg {

class CookieChecker {
 public:
  explicit CookieChecker(milliseconds refresh = milliseconds(120'000)) : refresh_(refresh) {}
  void Init(const Key& local_public);

  // `msg` is a whole initiation or response; macs are its last 32 bytes.
  bool CheckMac1(std::span<const std::uint8_t> msg) const;
  // mac2 must be the mac of the message under the cookie for `source`.
  bool CheckMac2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> source);
  // The cookie reply to `msg` from `source`, addressed to the sender index.
  void CreateReply(std::span<const std::uint8_t> msg, std::uint32_t receiver,
                   std::span<const std::uint8_t> source,
                   std::span<std::uint8_t, kCookieReplySize> out);

 private:
  Mac CookieFor(std::span<const std::uint8_t> source);

  milliseconds refresh_;
  Key mac1_key_{};
  SecretKey cookie_key_;
  std::mutex mu_;  // guards the rotating secret
  SecretKey secret_;
  Clock::time_point secret_born_{};
};

class CookieGenerator {
 public:
  explicit CookieGenerator(milliseconds refresh = milliseconds(120'000)) : refresh_(refresh) {}
  void Init(const Key& remote_public);
  // Fills the last 32 bytes of `msg`; mac2 only while a fresh cookie is held.
  void AddMacs(std::span<std::uint8_t> msg);
  // Takes the cookie from a reply to our last message; false when it does
  // not authenticate.
  bool ConsumeReply(std::span<const std::uint8_t, kCookieReplySize> reply);

 private:
  milliseconds refresh_;
  Key mac1_key_{};
  SecretKey cookie_key_;
  Mac last_mac1_{};
  bool have_last_mac1_ = false;
  Mac cookie_{};
  Clock::time_point cookie_born_{};
  bool have_cookie_ = false;
};

}  // namespace caldrix::wg
