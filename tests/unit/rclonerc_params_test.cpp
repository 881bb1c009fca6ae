/*
 * Checks the helpers that turn a share's settings into rclone daemon parameters. These are remote
 * naming by hash, SMB address parsing, CSV header encoding, cache-mode and duration conversion to
 * the rc API's numbers, range-checked int reading from JSON, custom parameter splitting and the
 * base rcd command line. Each helper maps inputs straight to an output, so the tests compare
 * tables of cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "rclonerc/params.hpp"

namespace caldrix::rclonerc {
namespace {

using nlohmann::json;

// The remote names the cache folder where a share's unsent files wait: the
// same share of the same site always gets it again, any other owner never.
TEST(RemoteName, OneNamePerShareSiteAndItem) {
  const std::string a = remoteNameFor("obj-1", "https://a/x", "https://site-a", "Docs");
  // "sf_" plus 32 hex digits gives 35 characters.
  EXPECT_EQ(a.size(), 35u);
  EXPECT_TRUE(a.starts_with("sf_"));
  // The volume name may change; spaces around the parts do not count.
  EXPECT_EQ(a, remoteNameFor("obj-1", "https://a/x", "https://site-a", "Renamed"));
  EXPECT_EQ(a, remoteNameFor(" obj-1 ", " https://a/x\t", " https://site-a ", "Docs"));
  struct Other {
    const char* what;
    std::string objId, url, origin, volume;
  };
  // Each entry changes one part, or strips one, from the inputs that gave a.
  const Other others[] = {
      {"another item", "obj-2", "https://a/x", "https://site-a", "Docs"},
      {"another share", "obj-1", "https://b/x", "https://site-a", "Docs"},
      {"another site", "obj-1", "https://a/x", "https://site-b", "Docs"},
      {"no site", "obj-1", "https://a/x", "", "Docs"},
      // One part cannot pass for another.
      {"origin moved into the url", "obj-1", "https://a/x" + std::string(1, '\0') + "https://site-a", "", "Docs"},
      {"no objId", "", "https://a/x", "https://site-a", "Docs"},
  };
  for (const auto& o : others) EXPECT_NE(remoteNameFor(o.objId, o.url, o.origin, o.volume), a) << o.what;
  // Without an objId the volume name tells items apart.
  const std::string byName = remoteNameFor("", "https://a/x", "https://site-a", "Docs");
  // When the volume name is used, it is trimmed like the other parts.
  EXPECT_EQ(byName, remoteNameFor("  ", " https://a/x ", "https://site-a", " Docs\t"));
  EXPECT_NE(byName, remoteNameFor("", "https://a/x", "https://site-a", "Docs2"));
  // SHA-256("3:url6:origin2:id0:") begins with these bytes.
  EXPECT_EQ(remoteNameFor("id", "url", "origin", "ignored"), "sf_e104415ab9d4021a79d06361e3cf299c");
}

TEST(SmbURL, ParsesTheParts) {
  struct Case {
    std::string url;
    bool smb;
    SmbURL want;
  };
  // The scheme is matched without regard to case. User info and IPv6 brackets are dropped, the
  // path is percent-decoded, and "domain" and "spn" come from the query, where the first "domain"
  // value, empty here, is kept. A port that is not a number yields an empty result. A non-SMB
  // address is still split into its parts, but isSmbURL is false for it.
  const std::vector<Case> cases = {
      {"SMB://Server:4450/Share/Dir?domain=CORP&spn=cifs/server", true,
       {"Server", "4450", "Share/Dir", "CORP", "cifs/server"}},
      {" smb://127.0.0.1/team%20docs/a ", true, {"127.0.0.1", "", "team docs/a", "", ""}},
      {"smb://u@[::1]:445/s?domain=&domain=X", true, {"::1", "445", "s", "", ""}},
      {"smb://host:port/x", true, {}},
      {"https://dav.example/x", false, {"dav.example", "", "x", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isSmbURL(c.url), c.smb);
    const SmbURL got = parseSmbURL(c.url);
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.domain, c.want.domain);
    EXPECT_EQ(got.spn, c.want.spn);
  }
}

TEST(HeadersCSV, QuotesOnlyWhatNeedsIt) {
  // A value is quoted only when it holds a comma, a quote or a line break, or starts with a space;
  // quotes inside are doubled. An empty value is written bare.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc123", "x-secret,abc123"},
      {"a,b", "x-secret,\"a,b\""},
      {"say \"hi\"", "x-secret,\"say \"\"hi\"\"\""},
      {" lead", "x-secret,\" lead\""},
      {"line\nbreak", "x-secret,\"line\nbreak\""},
      {"", "x-secret,"},
  };
  for (const auto& [secret, want] : cases) EXPECT_EQ(encodeHeadersCSV({"x-secret", secret}), want);
}

TEST(CacheMode, NamesBecomeNumbersOthersPassThrough) {
  // Blank text gives null. The four names are matched after trimming and without regard to case,
  // giving 0 to 3. Any other text passes through unchanged, spaces and all.
  EXPECT_TRUE(cacheModeToRC("").is_null());
  EXPECT_TRUE(cacheModeToRC("   ").is_null());
  EXPECT_EQ(cacheModeToRC("off"), json(0));
  EXPECT_EQ(cacheModeToRC("Minimal"), json(1));
  EXPECT_EQ(cacheModeToRC("Writes "), json(2));
  EXPECT_EQ(cacheModeToRC("FULL"), json(3));
  EXPECT_EQ(cacheModeToRC(" Sparse"), json(" Sparse"));
}

TEST(ToInt, NumbersOnly) {
  EXPECT_EQ(toInt(json(7)), 7);
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. Strings, null and objects give
  // 0.
  EXPECT_EQ(toInt(json(2.9)), 2);
  EXPECT_EQ(toInt(json(-2.9)), -2);
  EXPECT_EQ(toInt(json("12")), 0);
  EXPECT_EQ(toInt(json()), 0);
  EXPECT_EQ(toInt(json::object()), 0);
}

// Values no int64 holds are "anything else", never a wrapped or undefined number.
TEST(ToInt, OutOfRangeIsZero) {
  // Unsigned values above the int64 maximum and the double 2^63 give 0, while -2^63 as a double
  // fits exactly and gives the minimum.
  const struct {
    json value;
    std::int64_t want;
  } cases[] = {
      {json(std::numeric_limits<std::uint64_t>::max()), 0},
      {json(std::uint64_t{1} << 63), 0},
      {json(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())),
       std::numeric_limits<std::int64_t>::max()},
      {json(9223372036854775808.0), 0},  // 2^63 exactly
      {json(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
      {json(1e300), 0},
      {json(-1e300), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(toInt(c.value), c.want) << c.value.dump();
}

TEST(CustomParams, SplitAtDoubleSemicolons) {
  // Pieces are split at ";;" only, trimmed, and empty pieces are dropped; a single ";" stays part
  // of its piece.
  EXPECT_EQ(SplitCustomParams(" --a=1 ;; ;; --b 2"), (std::vector<std::string>{"--a=1", "--b 2"}));
  EXPECT_TRUE(SplitCustomParams("  ").empty());
  EXPECT_EQ(SplitCustomParams("--x;--y"), (std::vector<std::string>{"--x;--y"}));
}

TEST(GoDuration, ConvertsToNanoseconds) {
  // Units are h, m, s, ms and us, with a sign and fractions allowed; "1m30s" is 60 s plus 30 s,
  // which is 90,000,000,000 ns. A bare "0" is accepted, but a bare "5" is not.
  const std::vector<std::pair<std::string, std::int64_t>> ok = {
      {"72h", 259200000000000},  {"5s", 5000000000},   {"1m30s", 90000000000},
      {"1.5s", 1500000000},      {"300ms", 300000000}, {"0", 0},
      {"2h45m", 9900000000000},  {"-1s", -1000000000}, {"10us", 10000},
  };
  for (const auto& [in, want] : ok) {
    SCOPED_TRACE(in);
    auto got = ParseGoDuration(in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  for (const std::string bad : {"", "5", "5x", "h", "1..2s", "s5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseGoDuration(bad).has_value());
  }
  // Durations are trimmed and sent as nanoseconds; text that is not a duration is sent unchanged.
  EXPECT_EQ(durationToRC(" 10s "), json(10000000000));
  EXPECT_EQ(durationToRC("soon"), json("soon"));
}

TEST(HeadersCSV, ARemoteCarriesTheSeedsHeadersAndTheSecret) {
  // The seed's headers come in key order, each value quoted by the CSV rules, followed by x-secret
  // only when the secret is not empty.
  const std::map<std::string, std::string> seed = {{"x-os-name", "Debian"}, {"x-network-ip", "10.0.0.2,10.0.0.3"}};
  EXPECT_EQ(RemoteHeaders(seed, "s3"), "x-network-ip,\"10.0.0.2,10.0.0.3\",x-os-name,Debian,x-secret,s3");
  EXPECT_EQ(RemoteHeaders(seed, ""), "x-network-ip,\"10.0.0.2,10.0.0.3\",x-os-name,Debian");
  EXPECT_EQ(RemoteHeaders({}, "s3"), "x-secret,s3");
  EXPECT_EQ(RemoteHeaders({}, ""), "");
}

TEST(BaseArgs, OrderAndOptionalParts) {
  Seed seed;
  // The seed's headers (device details) stay off the command line.
  seed.Headers = {{"x-os-name", "Debian"}};
  // With default seed fields, the command line is fixed: --config is given an empty value, the log
  // level defaults to INFO, and no --rc-pass is placed on it.
  auto args = buildBaseArgs(seed, "127.0.0.1:5", "caldrix", "/c");
  const std::vector<std::string> want = {"rcd",       "--rc-addr",      "127.0.0.1:5", "--rc-user",
                                         "caldrix",   "--config",       "",            "--cache-dir",
                                         "/c",        "--use-json-log", "--use-cookies",
                                         "--log-level", "INFO"};
  EXPECT_EQ(args, want);
  EXPECT_EQ(std::find(args.begin(), args.end(), "--rc-pass"), args.end());

  // The log level is trimmed before use.
  seed.LogLevel = " DEBUG ";
  seed.Timeout = "30s";
  seed.ClientCertFile = "/c.crt";
  args = buildBaseArgs(seed, "a", "u", "/c");
  EXPECT_NE(std::find(args.begin(), args.end(), "DEBUG"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--timeout"), args.end());
  // A certificate without its key is not passed.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--client-cert"), args.end());
  seed.ClientCertKey = "/c.key";
  // Once both files are set, the certificate and its key are passed as adjacent option pairs.
  args = buildBaseArgs(seed, "a", "u", "/c");
  const auto it = std::find(args.begin(), args.end(), "--client-cert");
  ASSERT_NE(it, args.end());
  EXPECT_EQ(*(it + 1), "/c.crt");
  EXPECT_EQ(*(it + 2), "--client-key");
  EXPECT_EQ(*(it + 3), "/c.key");
}

}  // namespace
}  // namespace caldrix::rclonerc
