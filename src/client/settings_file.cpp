#include "client/settings_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/client_cert.hpp"

namespace caldrix::client {
namespace fs = std::filesystem;

Result<std::string> SettingsFilePath() {
  auto dir = common::AppConfigDir();
  if (!dir) return std::unexpected(dir.error());
  return (fs::path(*dir) / "settings.json").string();
}

Status WriteSettingsFile(const std::string& path, const Settings& settings) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return FailWrap("settings: mkdir", Error::New(ec.message()));

  std::string bytes;
  try {
    bytes = ToJson(settings).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return FailWrap("settings: marshal", Error::New(e.what()));
  }

  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.flush();
    if (!out) {
      const int err = errno;
      return FailWrap("settings: write", Error::FromErrno(err != 0 ? err : EIO));
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::remove(tmp.c_str());
    return FailWrap("settings: replace", Error::FromErrno(err));
  }
  return Ok();
}

}  // namespace caldrix::client
