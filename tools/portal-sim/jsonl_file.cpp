/*
 * Opens the path for appending once. Append dumps a value as one compact line, replacing invalid
 * UTF-8 rather than throwing, then writes and flushes it under the mutex. If the open failed,
 * Append does nothing.
 */
#include "jsonl_file.hpp"

namespace caldrix::portalsim {

JsonlFile::JsonlFile(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}

JsonlFile::~JsonlFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void JsonlFile::Append(const nlohmann::json& line) {
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

}  // namespace caldrix::portalsim
