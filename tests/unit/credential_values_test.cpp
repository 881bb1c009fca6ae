/*
 * Tests the pure helpers behind credential requests: choosing a credential by index, bounding a
 * declared connection lifetime, stripping a prefix length from an assigned address, writing local
 * RFC 3339 times, and building SMB mount URLs that the rclonerc parser reads back unchanged. It
 * also covers decoding the JSON credential lists. TimeZoneGuard sets TZ for one case and restores
 * it when the case ends.
 */
#include "requests/credential_values.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "rclonerc/params.hpp"

namespace caldrix::requests {
namespace {

using namespace std::chrono_literals;

TEST(CredentialValuesTest, PickCredentialFallsBackToTheFirstEntry) {
  const std::vector<std::string> three{"a", "b", "c"};
  const std::vector<std::string> one{"only"};
  EXPECT_EQ(pickCredential(three, 0), "a");
  EXPECT_EQ(pickCredential(three, 2), "c");
  // An index past the end falls back to the first entry: 3 in a list of three gives "a".
  EXPECT_EQ(pickCredential(three, 3), "a");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pickCredential(one, i), "only");
}

// Zero or a negative value means the 8-hour default. Values up to 86400 seconds are kept as given,
// and anything larger, up to INT64_MAX, becomes 24 h with clamped set.
TEST(CredentialValuesTest, TrustedConnectionLifetime) {
  const struct {
    std::int64_t declared;
    std::chrono::seconds want;
    bool clamped;
  } cases[] = {
      {0, 8h, false},        {-30, 8h, false},       {1, 1s, false},
      {3600, 1h, false},     {86400, 24h, false},    {86401, 24h, true},
      {172800, 24h, true},   {INT64_MAX, 24h, true},
  };
  for (const auto& c : cases) {
    const auto got = trustedConnectionLifetime(c.declared);
    EXPECT_EQ(got.value, c.want) << c.declared;
    EXPECT_EQ(got.clamped, c.clamped) << c.declared;
  }
}

TEST(CredentialValuesTest, AddressOfAssignedIP) {
  // A prefix is removed only when it is valid. /33 on IPv4 and /129 on IPv6 exceed the address
  // width, so the text comes back unchanged. An empty, non-numeric or zero-led prefix, a host
  // name, or an empty input also comes back as given.
  const std::pair<const char*, const char*> cases[] = {
      {"10.8.0.5/24", "10.8.0.5"},     {"10.8.0.5/32", "10.8.0.5"},
      {"fd00::2/64", "fd00::2"},       {"10.8.0.5", "10.8.0.5"},
      {"10.8.0.5/33", "10.8.0.5/33"},  {"fd00::2/129", "fd00::2/129"},
      {"10.8.0.5/", "10.8.0.5/"},      {"10.8.0.5/2x", "10.8.0.5/2x"},
      {"vpn.host/24", "vpn.host/24"},  {"10.8.0.5/024", "10.8.0.5/024"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(addressOfAssignedIP(in), want) << in;
}

// Restores the process's time zone after a case changed it.
class TimeZoneGuard {
 public:
  // Any current TZ is saved first; tzset makes the C library re-read TZ at once rather than keep
  // the old zone.
  explicit TimeZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A TZ that was never set is removed again rather than left at the test's value.
  ~TimeZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CredentialValuesTest, FormatRFC3339LocalCarriesTheOffset) {
  // 2026-12-16T10:30:15.750Z; POSIX zone texts need no zone database.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797417015)) + 750ms;
  // POSIX zone texts count hours west, so "CET-1" means one hour east and gives +01:00. IST-5:30
  // turns 10:30:15 into 16:00:15 +05:30. UTC is written with Z, and the 750 ms never appear.
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "2026-12-16T10:30:15Z"},
      {"CET-1", "2026-12-16T11:30:15+01:00"},
      {"EST5", "2026-12-16T05:30:15-05:00"},
      {"IST-5:30", "2026-12-16T16:00:15+05:30"},
  };
  for (const auto& [tz, want] : cases) {
    TimeZoneGuard zone(tz);
    EXPECT_EQ(formatRFC3339Local(t), want) << tz;
  }
}

TEST(CredentialValuesTest, SmbMountURLSurvivesTheMountSideParser) {
  const struct {
    const char* share;
    const char* domain;
    const char* spn;
    const char* want;
    const char* path;
  } cases[] = {
      {"\\\\fileserver\\team\\docs", "", "", "smb://127.0.0.1:40001/team/docs", "team/docs"},
      {"smb://fs.corp/team", "CORP", "cifs/fs.corp",
       "smb://127.0.0.1:40001/team?domain=CORP&spn=cifs%2Ffs.corp", "team"},
      {"smb://fs/team docs/50%", "A B", "", "smb://127.0.0.1:40001/team%20docs/50%25?domain=A+B",
       "team docs/50%"},
      {"smb://fs/share", "", "host/x?y", "smb://127.0.0.1:40001/share?spn=host%2Fx%3Fy", "share"},
  };
  for (const auto& c : cases) {
    // The share may be a UNC path or an smb URL, and its host is replaced by the given address.
    // The domain and spn go into the query, where "/" and "?" become %2F and %3F and a space
    // becomes "+". In the path a space becomes %20 and "%" becomes %25. The parser must then
    // return every part as given.
    const std::string url = smbMountURL("127.0.0.1:40001", c.share, c.domain, c.spn);
    EXPECT_EQ(url, c.want) << c.share;
    const auto parsed = rclonerc::parseSmbURL(url);
    EXPECT_EQ(parsed.host, "127.0.0.1") << url;
    EXPECT_EQ(parsed.port, "40001") << url;
    EXPECT_EQ(parsed.path, c.path) << url;
    EXPECT_EQ(parsed.domain, c.domain) << url;
    EXPECT_EQ(parsed.spn, c.spn) << url;
  }
}

// JSON keys map to the struct fields, and a missing field is allowed, as the second WDC entry
// shows.
TEST(CredentialValuesTest, DecodeCredentialLists) {
  auto wdc = decodeWDCCredentials(R"([{"fakeUsername":"u","fakePassword":"p"},{"fakeUsername":"v"}])");
  ASSERT_TRUE(wdc) << wdc.error().Text();
  ASSERT_EQ(wdc->size(), 2u);
  EXPECT_EQ((*wdc)[0].FakePassword, "p");
  EXPECT_EQ((*wdc)[1].FakeUsername, "v");

  auto p2p = decodeP2PCredentials(R"([{"p2pKey":"k","p2pMode":"nat","port":443,"wgAllowedIPs":["10.0.0.0/8"]}])");
  ASSERT_TRUE(p2p) << p2p.error().Text();
  ASSERT_EQ(p2p->size(), 1u);
  EXPECT_EQ((*p2p)[0].P2PKey, "k");
  EXPECT_EQ((*p2p)[0].Port, 443);
  EXPECT_EQ((*p2p)[0].WgAllowedIPs, std::vector<std::string>{"10.0.0.0/8"});

  // A JSON null body decodes to an empty list, not an error.
  auto none = decodeP2PCredentials("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A lone object instead of an array, text that is not JSON, a port given as a string, and an
  // array of non-objects must all fail.
  const char* bad[] = {"{\"p2pKey\":\"k\"}", "not json", "[{\"port\":\"443\"}]", "[1]"};
  for (const char* body : bad) EXPECT_FALSE(decodeP2PCredentials(body)) << body;
  EXPECT_FALSE(decodeWDCCredentials("{}"));
}

}  // namespace
}  // namespace caldrix::requests
