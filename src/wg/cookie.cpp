/*
 * Computes and checks the two 16-byte macs at the end of each handshake message, and builds and
 * reads cookie replies. The checker's cookie is a keyed mac of the sender's source bytes under a
 * random secret, which is replaced once it is older than the refresh period. The generator keeps
 * the mac1 it last sent, because a reply's cookie is sealed with that mac1 as additional data. It
 * adds mac2 only while its cookie is younger than the refresh period.
 */
#include "wg/cookie.hpp"

#include <cstring>
#include <string_view>

namespace caldrix::wg {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes Label(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// mac1 covers everything before the last 32 bytes; mac2 covers everything before the last 16, mac1
// included.
std::size_t Mac1Offset(std::span<const std::uint8_t> msg) { return msg.size() - 2 * kMacSize; }
std::size_t Mac2Offset(std::span<const std::uint8_t> msg) { return msg.size() - kMacSize; }

}  // namespace

void CookieChecker::Init(const Key& local_public) {
  mac1_key_ = Hash({Label(kLabelMac1), local_public});
  cookie_key_.bytes = Hash({Label(kLabelCookie), local_public});
}

bool CookieChecker::CheckMac1(std::span<const std::uint8_t> msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  const Mac want = KeyedMac(mac1_key_, msg.first(Mac1Offset(msg)));
  return ConstantTimeEqual(want, msg.subspan(Mac1Offset(msg), kMacSize));
}

Mac CookieChecker::CookieFor(std::span<const std::uint8_t> source) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  // A default time point means there is no secret yet, so the first call always makes one.
  if (secret_born_ == Clock::time_point{} || now - secret_born_ >= refresh_) {
    RandomBytes(secret_.bytes);
    secret_born_ = now;
  }
  return KeyedMac(secret_.bytes, source);
}

bool CookieChecker::CheckMac2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> source) {
  if (msg.size() < 2 * kMacSize) return false;
  const Mac cookie = CookieFor(source);
  const Mac want = KeyedMac(cookie, msg.first(Mac2Offset(msg)));
  return ConstantTimeEqual(want, msg.subspan(Mac2Offset(msg), kMacSize));
}

void CookieChecker::CreateReply(std::span<const std::uint8_t> msg, std::uint32_t receiver,
                                std::span<const std::uint8_t> source,
                                std::span<std::uint8_t, kCookieReplySize> out) {
  Mac cookie = CookieFor(source);
  // Zeroing first leaves any byte not written below at zero.
  std::memset(out.data(), 0, out.size());
  StoreLe32(out.data(), kMessageCookieReply);
  StoreLe32(out.data() + cookie_off::kReceiver, receiver);
  std::array<std::uint8_t, kXNonceSize> nonce;
  RandomBytes(nonce);
  std::memcpy(out.data() + cookie_off::kNonce, nonce.data(), nonce.size());
  // The cookie is sealed under the key derived from our public key, with the message's mac1 as
  // additional data, so it opens only with the mac1 the sender remembers.
  XSeal(cookie_key_.bytes, nonce, cookie, msg.subspan(Mac1Offset(msg), kMacSize),
        out.subspan(cookie_off::kCookie, kMacSize + kTagSize));
  Wipe(cookie);
}

void CookieGenerator::Init(const Key& remote_public) {
  mac1_key_ = Hash({Label(kLabelMac1), remote_public});
  cookie_key_.bytes = Hash({Label(kLabelCookie), remote_public});
  have_cookie_ = false;
  have_last_mac1_ = false;
}

void CookieGenerator::AddMacs(std::span<std::uint8_t> msg) {
  // msg must hold at least 32 bytes, the two mac fields.
  const std::size_t m1 = msg.size() - 2 * kMacSize;
  const std::size_t m2 = msg.size() - kMacSize;
  last_mac1_ = KeyedMac(mac1_key_, msg.first(m1));
  have_last_mac1_ = true;
  std::memcpy(msg.data() + m1, last_mac1_.data(), kMacSize);
  // A cookie older than the refresh period is no longer used, and mac2 is then all zeros.
  if (have_cookie_ && Clock::now() - cookie_born_ < refresh_) {
    const Mac mac2 = KeyedMac(cookie_, msg.first(m2));
    std::memcpy(msg.data() + m2, mac2.data(), kMacSize);
  } else {
    std::memset(msg.data() + m2, 0, kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(std::span<const std::uint8_t, kCookieReplySize> reply) {
  // Without a sent mac1 there is nothing to authenticate the reply against.
  if (!have_last_mac1_) return false;
  std::array<std::uint8_t, kXNonceSize> nonce;
  std::memcpy(nonce.data(), reply.data() + cookie_off::kNonce, nonce.size());
  Mac cookie;
  if (!XOpen(cookie_key_.bytes, nonce, reply.subspan(cookie_off::kCookie, kMacSize + kTagSize),
             last_mac1_, cookie))
    return false;
  cookie_ = cookie;
  cookie_born_ = Clock::now();
  have_cookie_ = true;
  Wipe(cookie);
  return true;
}

}  // namespace caldrix::wg
