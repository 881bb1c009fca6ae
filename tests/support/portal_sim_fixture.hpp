#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "portal/portal_client.hpp"
#include "support/portal_sim_process.hpp"
#include "support/process.hpp"
#include "support/approved_portals.hpp"

namespace caldrix::testing {

// A test with its own folder, an environment that cannot reach the real
// user configuration or a proxy, and the portal simulator on demand.
class PortalSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (std::filesystem::path(tmp_) / "config").c_str(), 1);
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy",
                          "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    ::unsetenv(kApprovedPortalsVar);
    sim_.reset();
    std::filesystem::remove_all(tmp_);
  }

  // Starts the simulator, trusts its CA and approves it as a portal.
  void StartSim(nlohmann::json config = nlohmann::json::object()) {
    sim_ = PortalSimProcess::Start(std::move(config), tmp_ + "/sim");
    ASSERT_TRUE(sim_) << ReadFile(tmp_ + "/sim/sim-output.txt");
    ::setenv("SSL_CERT_FILE", sim_->caFile.c_str(), 1);
    ::setenv(kApprovedPortalsVar, sim_->approvedPortalsFile.c_str(), 1);
  }

  // A portal client as the application builds it, with a short attempt limit.
  std::shared_ptr<portal::Client> NewPortalClient(
      const log::Logger& logger = log::Logger(),
      portal::Timings timings = {std::chrono::seconds(5), {}}) {
    auto c = portal::Client::NewClient("production", logger, "3.0.2", std::move(timings));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  std::string tmp_ = MakeTempDir();
  std::unique_ptr<PortalSimProcess> sim_;
};

}  // namespace caldrix::testing
