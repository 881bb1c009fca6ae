#include <gtest/gtest.h>

#include "trusted/uapi_counters.hpp"

namespace caldrix::trusted {
namespace {

TEST(UapiCountersTest, SumsPeersAndKeepsTheLatestHandshake) {
  const auto c = ParseUapiCounters(
      "private_key=00\npublic_key=11\nrx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec=100\n"
      "public_key=22\nrx_bytes=5\ntx_bytes=bad\nlast_handshake_time_sec=150\nerrno=0\n");
  EXPECT_EQ(c.rxBytes, 15);
  EXPECT_EQ(c.txBytes, 20);
  EXPECT_EQ(c.lastHandshakeSec, 150);
  EXPECT_EQ(ParseUapiCounters("").lastHandshakeSec, 0);
  // A value that is not a whole non-negative number counts as nothing.
  const auto odd = ParseUapiCounters("rx_bytes=7\nrx_bytes=-5\ntx_bytes=3x\ntx_bytes=4\n");
  EXPECT_EQ(odd.rxBytes, 7);
  EXPECT_EQ(odd.txBytes, 4);
}

}  // namespace
}  // namespace caldrix::trusted
