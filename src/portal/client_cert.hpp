#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

// Where the client keeps its per-user configuration and looks for the
// certificate pair that identifies the workstation to the portal.
namespace caldrix::portal {

// The user configuration folder joined with "CaldrixClient".
Result<std::string> AppConfigDir();
// AppConfigDir, created with its parents (owner-only) when missing.
Result<std::string> EnsureAppConfigDir();

struct CertPair {
  std::string cert;
  std::string key;
};

// The folders searched for a pair, in order. "dev" looks only below the
// working directory; other builds look next to the executable, then in the
// two per-user folders when the user configuration folder is known.
Result<std::vector<std::string>> ClientCertCandidates(const std::string& envType);
// The first candidate folder holding both a ".crt" and a ".key" file; full
// paths with `fullPath`, bare file names without.
Result<CertPair> GetClientCert(const std::string& envType, bool fullPath);
// The first ".crt" and ".key" file names of `dir` in name order; either is
// empty when missing (an unreadable folder holds none).
CertPair findCertPair(const std::string& dir);

}  // namespace caldrix::portal
