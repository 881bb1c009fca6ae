#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

// A throw-away certificate authority made at start: the portal simulator's
// server identity and a client identity the client can present.
namespace caldrix::portalsim {

struct PemPair {
  std::string cert;
  std::string key;
};

// A self-signed CA (EC P-256, valid from an hour ago for 7 days).
Result<PemPair> MakeCA(const std::string& commonName);

enum class Usage { Server, Client };
// A leaf signed by `ca`; `altNames` are "DNS:…" / "IP:…" entries.
Result<PemPair> IssueCert(const PemPair& ca, const std::string& commonName,
                          const std::vector<std::string>& altNames, Usage usage);

}  // namespace caldrix::portalsim
