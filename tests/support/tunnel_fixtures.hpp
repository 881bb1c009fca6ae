#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "dial/tls_conn.hpp"
#include "support/capture_sink.hpp"
#include "support/test_pki.hpp"
#include "trusted/vpn_session.hpp"

// What the trusted-connection tests share: a private network namespace,
// a test CA the client trusts, a client stream to a loopback server, and a
// log that keeps whole records.
namespace caldrix::testing {

// True when the program moved into a network namespace of its own (root),
// so adapters and routes can be made without touching the machine's.
bool InPrivateNetns();
#define SKIP_WITHOUT_NETNS() \
  if (!::caldrix::testing::InPrivateNetns()) GTEST_SKIP() << "needs root for a private network namespace"

// One CA per test program; SSL_CERT_FILE names it.
const TestPki& SharedPki();

// A client stream to `address` (no session header unless `key` is set).
std::shared_ptr<dial::TlsConn> DialConn(const std::string& address, const std::string& key = "");

// Whether a network interface of this name exists.
bool AdapterExists(const std::string& name);

// A session through the simulator's nat route `key` at `serverAddr` to one
// WireGuard peer at `peerIp` (its only allowed address); keys in hex.
trusted::VPNSession NatSession(const std::string& key, const std::string& serverAddr, const std::string& assignedIp,
                               const std::string& peerIp, const std::string& ourPrivateHex,
                               const std::string& peerPublicHex, std::chrono::seconds ttl);

// A command's standard output (for `ip -j`).
std::string RunCommand(const std::string& cmd);

}  // namespace caldrix::testing
