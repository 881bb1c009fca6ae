#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "p2p/tls_conn.hpp"
#include "support/test_ca.hpp"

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
std::shared_ptr<p2p::TlsConn> DialConn(const std::string& address, const std::string& key = "");

class RecordSink : public log::Sink {
 public:
  void Write(const log::Record& r) override;
  std::vector<log::Record> Records() const;
  std::vector<log::Record> WithMsg(const std::string& msg) const;
  int Count(const std::string& msg) const { return static_cast<int>(WithMsg(msg).size()); }

 private:
  mutable std::mutex mu_;
  std::vector<log::Record> records_;
};

// The attribute `key` of a record as text ("" when absent).
std::string AttrText(const log::Record& r, const std::string& key);

// A command's standard output (for `ip -j`).
std::string RunCommand(const std::string& cmd);

}  // namespace caldrix::testing
