/*
 * Checks the address helpers against tables of inputs. SplitHostPort requires a port and reports
 * each malformed form with a fixed reason after an "address <address>: " prefix.
 * SplitHostOptionalPort also accepts a host given without a port. JoinHostPort brackets a host
 * only when it contains a colon, so a joined address splits back into the same host and port.
 */
#include "core/host_port.hpp"

#include <gtest/gtest.h>

namespace caldrix::net {
namespace {

TEST(SplitHostPort, TableOfAddresses) {
  struct Case {
    std::string address;
    std::string host, port;  // when it splits
    std::string error;       // else the reason after "address <address>: "
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:443", "127.0.0.1", "443", ""},
      {"portal.example:8443", "portal.example", "8443", ""},
      {"[::1]:51820", "::1", "51820", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[::1]:", "::1", "", ""},
      {"host", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"[::1]::80", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b:80", "", "", "unexpected '[' in address"},
      {"a]b:80", "", "", "unexpected ']' in address"},
      {"[a[b]:80", "", "", "unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    const auto got = SplitHostPort(c.address);
    // An empty reason marks a case that must split. Otherwise the whole message is compared, so
    // "host" must fail with exactly "address host: missing port in address".
    if (c.error.empty()) {
      // ASSERT leaves the test before got is dereferenced when a split fails unexpectedly, and
      // prints the error text to show why.
      ASSERT_TRUE(got) << c.address << ": " << got.error().Text();
      EXPECT_EQ(got->host, c.host) << c.address;
      EXPECT_EQ(got->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().Text(), "address " + c.address + ": " + c.error);
    }
  }
}

TEST(SplitHostOptionalPort, ThePortMayBeLeftOut) {
  struct Case {
    std::string address;
    bool ok;
    std::string host, port;
  };
  const std::vector<Case> cases = {
      {"proxy.local", true, "proxy.local", ""},
      {"proxy.local:3128", true, "proxy.local", "3128"},
      {"[::1]", true, "::1", ""},
      {"[::1]:445", true, "::1", "445"},
      {"fe80::1", true, "fe80::1", ""},  // a bare IPv6 host
      {"", true, "", ""},
      {"[::1", false, "", ""},
      {"[::1]445", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto got = SplitHostOptionalPort(c.address);
    ASSERT_EQ(got.has_value(), c.ok) << c.address;
    // A failed split has no host or port to compare.
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.address;
    EXPECT_EQ(got->port, c.port) << c.address;
  }
}

TEST(JoinHostPort, BracketsOnlyAroundAColon) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 40123), "127.0.0.1:40123");
  EXPECT_EQ(JoinHostPort("::1", 40123), "[::1]:40123");
  // The port may also be a service name given as a string, not only a number.
  EXPECT_EQ(JoinHostPort("portal.example", "https"), "portal.example:https");
  // What one joins the other splits back.
  for (const std::string host : {"10.1.2.3", "::ffff:10.1.2.3", "name"}) {
    const auto back = SplitHostPort(JoinHostPort(host, 7));
    ASSERT_TRUE(back) << host;
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, "7");
  }
}

}  // namespace
}  // namespace caldrix::net
