/*
 * Drives configureInterfaceWith through ScriptedConfigurator, a fake configurator that fails
 * chosen attempts with chosen errors. The pause callback records each wait instead of sleeping,
 * and a capture sink collects the log records so the tests can check retry messages and
 * attributes. The checks cover which system errors are retried and how often, how route prefixes
 * are normalised before they reach the configurator, and that bad input is rejected before any
 * attempt.
 */
#include "trusted/linux/iface_config.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/tunnel_fixtures.hpp"

namespace caldrix::trusted {
namespace {

using namespace std::chrono_literals;

// Fails the first attempts with the given errors, then succeeds; keeps what
// it was asked to apply.
class ScriptedConfigurator : public InterfaceConfigurator {
 public:
  // failures must not be empty, because attempts past its end reuse back().
  explicit ScriptedConfigurator(std::vector<std::optional<Error>> failures)
      : failures_(std::move(failures)) {}
  Status applyInterfaceConfig(int ifIndex, const IpPrefix& assigned,
                              const std::vector<RouteRecord>& routes, const log::Logger&,
                              int attempt) override {
    // Checks that the attempt number passed in starts at 0 and rises by one per call, so it always
    // equals the number of earlier calls.
    EXPECT_EQ(attempt, attempts);
    ++attempts;
    lastIfIndex = ifIndex;
    lastAssigned = assigned;
    lastRoutes = routes;
    const std::size_t i = static_cast<std::size_t>(attempt);
    // Attempt i takes entry i, and past the end the last entry repeats. For example,
    // {StepError(ENOENT)} fails every attempt with the same error.
    const auto& f = i < failures_.size() ? failures_[i] : failures_.back();
    // An empty entry means that attempt succeeds.
    if (f) return Fail(*f);
    return Ok();
  }
  int attempts = 0;
  int lastIfIndex = 0;
  IpPrefix lastAssigned;
  std::vector<RouteRecord> lastRoutes;

 private:
  std::vector<std::optional<Error>> failures_;
};

// The system's error as the netlink layer wraps it.
Error StepError(int errnum) {
  // Every case uses the same messages and differs only in the errno at the end of the chain. The
  // retry decision therefore comes from the wrapped errno, not from the top-level text.
  return Error::Wrap("step2 set ip \"10.8.0.2/24\"",
                     Error::WithCause("Object not found", Error::FromErrno(errnum)));
}

struct RetryCase {
  const char* name;
  std::vector<std::optional<Error>> failures;  // the last one repeats
  // The number of applyInterfaceConfig calls expected, and whether the final status is a success.
  int attempts;
  bool ok;
};

TEST(ConfigureInterfaceTest, OnlyNotFoundIsRetriedAndAtMostTwentyTimes) {
  // In "ENODEV three times, then success", attempts 0 to 2 fail with not-found errnos and attempt
  // 3 meets nullopt, so there are 4 calls. In "EPERM after one ENOENT", attempt 0 is retried but
  // EPERM ends the run after 2 calls. Persistent not-found errors stop at 20 calls.
  const std::vector<RetryCase> cases = {
      {"ENOENT every time", {StepError(ENOENT)}, 20, false},
      {"ENODEV every time", {StepError(ENODEV)}, 20, false},
      {"ENODEV three times, then success",
       {StepError(ENODEV), StepError(ENOENT), StepError(ENODEV), std::nullopt}, 4, true},
      {"EEXIST first", {StepError(EEXIST)}, 1, false},
      {"EPERM after one ENOENT", {StepError(ENOENT), StepError(EPERM)}, 2, false},
      {"success at once", {std::nullopt}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConfigurator fake(c.failures);
    std::vector<std::chrono::milliseconds> pauses;
    auto sink = std::make_shared<testing::CaptureSink>();
    const log::Logger logger({sink}, log::Level::Debug);
    auto st = configureInterfaceWith(
        fake, [&](std::chrono::milliseconds d) { pauses.push_back(d); }, 7, "10.8.0.2/24",
        {"10.1.2.3/16"}, logger);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(fake.attempts, c.attempts);
    // Each retry pauses exactly 250ms, one pause between two attempts, so n attempts give n-1
    // pauses. A single attempt gives none.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.attempts - 1, 250ms));
    const auto retries = sink->WithMsg("transient ERROR_NOT_FOUND, retrying");
    ASSERT_EQ(static_cast<int>(retries.size()), c.attempts - 1);
    for (std::size_t i = 0; i < retries.size(); ++i) {
      // The retry records number attempts from 1, while the fake sees attempts from 0.
      EXPECT_EQ(testing::AttrText(retries[i], "attempt"), std::to_string(i + 1));
    }
    if (c.ok) {
      const auto done = sink->WithMsg("adapter configured");
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(testing::AttrText(done[0], "attempts"), std::to_string(c.attempts));
    } else {
      const auto failed = sink->WithMsg("configuration failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].level, log::Level::Error);
      // The failure record's attempt attribute is the number of calls made, for example 20 when
      // not-found errors persist.
      EXPECT_EQ(testing::AttrText(failed[0], "attempt"), std::to_string(c.attempts));
      // The caller still sees the system's error through the chain.
      EXPECT_EQ(st.error().Text(), c.failures.back()->Text());
    }
  }
}

TEST(ConfigureInterfaceTest, RoutesHaveTheirHostBitsCleared) {
  ScriptedConfigurator fake({std::nullopt});
  auto st = configureInterfaceWith(
      fake, [](std::chrono::milliseconds) {}, 9, "10.8.0.2/24",
      {"10.1.2.3/16", "fd00::1/64", "192.168.7.9/32", "10.255.1.1/12", "0.0.0.0/0",
       "fd00:1:2:3::abcd/52"},
      log::Logger());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(fake.lastIfIndex, 9);
  EXPECT_EQ(fake.lastAssigned.String(), "10.8.0.2/24");  // the address keeps its host part
  const std::vector<std::pair<std::string, std::string>> want = {
      {"10.1.0.0/16", "0.0.0.0"}, {"fd00::/64", "::"},       {"192.168.7.9/32", "0.0.0.0"},
      {"10.240.0.0/12", "0.0.0.0"}, {"0.0.0.0/0", "0.0.0.0"}, {"fd00:1:2::/52", "::"},
  };
  ASSERT_EQ(fake.lastRoutes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(fake.lastRoutes[i].destination.String(), want[i].first);
    EXPECT_EQ(fake.lastRoutes[i].nextHop, want[i].second);
    EXPECT_EQ(fake.lastRoutes[i].metric, 0);
  }
}

TEST(ConfigureInterfaceTest, UnparsableInputFailsBeforeAnyAttempt) {
  struct Case {
    std::string assigned;
    std::vector<std::string> allowed;
    std::string want;
  };
  // The assigned address is reported under "parse addr" and allowed prefixes under "parse cidr".
  // Bits with a leading zero ("024"), bits out of range and zone-qualified addresses are all
  // refused. One bad entry fails the call even when the entries before it parse.
  const std::vector<Case> cases = {
      {"10.8.0.2", {"10.1.0.0/16"}, "parse addr \"10.8.0.2\": no '/'"},
      {"host/24", {}, "parse addr \"host/24\": ParseAddr(\"host\"): not an IP address"},
      {"10.8.0.2/33", {}, "parse addr \"10.8.0.2/33\": bad bits after slash: \"33\""},
      {"10.8.0.2/024", {}, "parse addr \"10.8.0.2/024\": bad bits after slash: \"024\""},
      {"10.8.0.2/24", {"10.1.0.0/16", "fd00::/129"},
       "parse cidr \"fd00::/129\": bad bits after slash: \"129\""},
      {"10.8.0.2/24", {"10.1.0.0/-1"}, "parse cidr \"10.1.0.0/-1\": bad bits after slash: \"-1\""},
      {"10.8.0.2/24", {"fe80::1%eth0/64"},
       "parse cidr \"fe80::1%eth0/64\": ParseAddr(\"fe80::1%eth0\"): not an IP address"},
  };
  for (const auto& c : cases) {
    ScriptedConfigurator fake({std::nullopt});
    auto st = configureInterfaceWith(
        fake, [](std::chrono::milliseconds) {}, 1, c.assigned, c.allowed, log::Logger());
    ASSERT_FALSE(st) << c.assigned;
    EXPECT_EQ(st.error().Text(), c.want);
    // Parsing completes before the first attempt, so the fake is never called.
    EXPECT_EQ(fake.attempts, 0);
  }
}

}  // namespace
}  // namespace caldrix::trusted
