#pragma once

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace caldrix::portalsim {

// An append-only file of JSON lines, flushed per line so a test reading it
// sees every finished record. Safe for concurrent writers.
class JsonlFile {
 public:
  explicit JsonlFile(const std::string& path);
  ~JsonlFile();
  JsonlFile(const JsonlFile&) = delete;
  JsonlFile& operator=(const JsonlFile&) = delete;

  void Append(const nlohmann::json& line);

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

}  // namespace caldrix::portalsim
