#include "sim_config.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace caldrix::portalsim {
namespace {

FailureRule ParseRule(const nlohmann::json& j) {
  FailureRule r;
  r.call = j.value("call", "");
  r.path = j.value("path", "");
  if (j.contains("bulkIndex")) r.bulkIndex = j.at("bulkIndex").get<int>();
  r.objId = j.value("objId", "");
  if (j.contains("status")) r.status = j.at("status").get<int>();
  r.body = j.value("body", "");
  r.contentType = j.value("contentType", r.contentType);
  r.delayMs = j.value("delayMs", std::int64_t{0});
  r.times = j.value("times", 0);
  return r;
}

}  // namespace

Result<SimConfig> ParseSimConfig(const std::string& document) {
  try {
    const auto j = nlohmann::json::parse(document);
    SimConfig c;
    c.listen = j.value("listen", c.listen);
    c.port = j.value("port", c.port);
    c.dir = j.value("dir", "");
    c.requireClientCert = j.value("requireClientCert", false);
    c.masterIndex = j.value("masterIndex", c.masterIndex);
    if (j.contains("failures")) {
      for (const auto& f : j.at("failures")) c.failures.push_back(ParseRule(f));
    }
    if (c.dir.empty()) return Fail("config: \"dir\" is required");
    return c;
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("config: ") + e.what());
  }
}

Result<SimConfig> LoadSimConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail("config: cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ParseSimConfig(ss.str());
}

}  // namespace caldrix::portalsim
