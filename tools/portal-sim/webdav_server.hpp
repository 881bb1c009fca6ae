#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.hpp"
#include "sim_config.hpp"

namespace caldrix::portalsim {

// A `rclone serve webdav` child serving `share.root` under `share.prefix`
// on a free loopback port. It gets SIGTERM when the simulator dies.
struct WebdavServer {
  pid_t pid = -1;
  std::string url;  // "http://127.0.0.1:PORT"
};

// Starts the server, waits until it listens and returns where; its output
// goes to `logPath`.
Result<WebdavServer> StartWebdavServer(const std::string& rclone, const ShareConfig& share,
                                       const std::string& logPath);
// Ends the child (SIGTERM, then SIGKILL when it lingers) and reaps it.
void StopWebdavServer(pid_t pid);

}  // namespace caldrix::portalsim
