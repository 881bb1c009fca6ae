/*
 * Builds a ServerConfig from the process environment. The given logger, app version and done
 * signal are moved in; the listen address, the compatibility URL and the CA file and directory are
 * read from variables.
 */
#include <cstdlib>

#include "api/server.hpp"

namespace caldrix::api {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

ServerConfig ServerConfig::FromEnv(log::Logger logger, std::string appVersion, Done appDone) {
  ServerConfig c;
  c.logger = std::move(logger);
  c.appVersion = std::move(appVersion);
  c.appDone = std::move(appDone);
  // An empty variable counts as unset here, so the default address stays.
  if (auto addr = Env("CALDRIX_API_ADDR"); !addr.empty()) c.addr = addr;
  c.compat.baseUrl = Env("CALDRIX_COMPAT_URL");
  if (c.compat.baseUrl.empty()) c.compat.baseUrl = kDefaultCompatUrl;
  c.compat.caFile = Env("SSL_CERT_FILE");
  c.compat.caPath = Env("SSL_CERT_DIR");
  return c;
}

}  // namespace caldrix::api
