/*
 * Keeps the program's build settings as a JSON document compiled into the program and reads from
 * it the few fields used at run time into a `ProjectConfig`. Only text that is not JSON, or JSON
 * that is not an object, fails. A missing field, or one that is not a string, leaves its default
 * in place.
 */
#include <nlohmann/json.hpp>

#include "client/app.hpp"

namespace caldrix::client {

const std::string& ProjectConfigDocument() {
  // Build settings of the window program; only name, info.productVersion and
  // docs are read at run time.
  static const std::string kDocument =
      "{\r\n"
      "  \"$schema\": \"./project.schema.json\",\r\n"
      "  \"name\": \"Caldrix Client\",\r\n"
      "  \"outputfilename\": \"caldrix_client\",\r\n"
      "  \"frontend:install\": \"npm ci\",\r\n"
      "  \"frontend:build\": \"npm run build\",\r\n"
      "  \"author\": {\r\n"
      "    \"name\": \"Caldrix Networks\",\r\n"
      "    \"email\": \"support@caldrix.net\"\r\n"
      "  },\r\n"
      "  \"info\": {\r\n"
      "    \"companyName\": \"Caldrix Networks\",\r\n"
      "    \"productName\": \"Caldrix Client\",\r\n"
      "    \"productVersion\": \"3.0.2\",\r\n"
      "    \"copyright\": \"Copyright Caldrix Networks\",\r\n"
      "    \"comments\": \"Workstation client of Caldrix Secure Access\"\r\n"
      "  }\r\n"
      "}\r\n";
  return kDocument;
}

Result<ProjectConfig> ParseProjectConfig(const std::string& document,
                                         const std::string& defaultDocs) {
  // With exceptions turned off, bad input yields a discarded value instead of throwing, and that
  // is checked on the next line.
  const nlohmann::json j = nlohmann::json::parse(document, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON in project configuration");
  if (!j.is_object()) return Fail("project configuration is not a JSON object");
  ProjectConfig cfg;
  // A name or version that is missing or not a string is skipped, not reported as an error.
  if (auto it = j.find("name"); it != j.end() && it->is_string()) cfg.appName = *it;
  if (auto info = j.find("info"); info != j.end() && info->is_object()) {
    if (auto v = info->find("productVersion"); v != info->end() && v->is_string()) {
      cfg.appVersion = *v;
    }
  }
  // `defaultDocs` is set first and replaced only by a string `docs` field. The embedded document
  // has no such field, so parsing it with "d" gives `docs == "d"`.
  cfg.docs = defaultDocs;
  if (auto it = j.find("docs"); it != j.end() && it->is_string()) cfg.docs = *it;
  return cfg;
}

}  // namespace caldrix::client
