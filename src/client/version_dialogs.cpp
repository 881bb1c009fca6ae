/*
 * Builds the version gate's dialogs as JSON and hands each one, with a severity, to
 * showVersionDialog. OnVersionCheckNotCompatible picks one of three dialogs depending on which of
 * version, min and max are empty. For the two dialogs that offer a download, the link comes from
 * an environment variable when it is set.
 */
#include <cstdlib>

#include "client/window_notices.hpp"

namespace caldrix::client {
namespace {

std::string DownloadUrl() {
  // An unset or empty variable falls back to the built-in link.
  const char* v = std::getenv("CALDRIX_DOWNLOAD_URL");
  return v != nullptr && *v != '\0' ? v : "https://archive.caldrix.net/download-client";
}

}  // namespace

void WindowNotices::OnVersionCheckFallback(const std::string& version, const Error& err) {
  const nlohmann::json dialog = {
      {"title", "Version Check Failed"},
      {"message",
       "Unable to contact the server to verify client version compatibility. The program will "
       "continue to work but its functionality is not guaranteed.\n\nSecure Access Version: " +
           version + "\nError: " + err.Text()}};
  showVersionDialog(dialog, "warning");
}

void WindowNotices::OnVersionCheckNotCompatible(const std::string& version, const std::string& min,
                                      const std::string& max, const Error&) {
  nlohmann::json dialog;
  std::string severity;
  // All three values empty is read as the version header missing from the response.
  if (version.empty() && min.empty() && max.empty()) {
    dialog = {{"title", "Missing Version Header"},
              {"message", "Missing Caldrix Secure Access header version x-csa-version"}};
    severity = "error";
  } else if (!min.empty() && !max.empty()) {
    const std::string url = DownloadUrl();
    dialog = {{"title", "Client Version Incompatible"},
              {"okText", "Download Compatible Client"},
              {"downloadUrl", url},
              {"message",
               "Your Caldrix Client version is outdated and not compatible with Caldrix Secure "
               "Access. To continue using the application, please update to a compatible "
               "version.\n\nCaldrix Secure Access Version: " +
                   version + "\nCompatible Client Version Range: " + min + " - " + max +
                   "\n\nPlease download a compatible version from: " + url}};
    severity = "error";
  } else {
    dialog = {{"title", "Version Information Unavailable"},
              {"okText", "Download Latest Client"},
              {"downloadUrl", DownloadUrl()},
              {"message",
               "Unable to determine compatible client version range for Caldrix Secure Access "
               "version " +
                   version +
                   ". Please contact support or try updating to the latest client version."}};
    severity = "warning";
  }
  // showVersionDialog throttles by title, so each of the three dialogs is limited on its own.
  showVersionDialog(dialog, severity);
}

}  // namespace caldrix::client
