#pragma once

#include <string>
#include <vector>

namespace caldrix::testing {

// A throw-away certificate authority and one server certificate it signed,
// written as PEM files into `dir`: ca.pem, server.pem, server.key.
struct TestPki {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

// The server certificate names `hosts` (DNS names or IP literals).
TestPki MakeTestPki(const std::string& dir,
                    const std::vector<std::string>& hosts = {"localhost", "127.0.0.1", "::1"});

}  // namespace caldrix::testing
