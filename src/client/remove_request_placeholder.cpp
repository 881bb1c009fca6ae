#include "client/app.hpp"

namespace caldrix::client {

// Replaced by the request removal when it lands on this branch.
void App::RemoveRequest(const std::string& uuid, const std::string&) {
  logger_.Warn("RemoveRequest is not available yet", {{"uuid", uuid}});
}

}  // namespace caldrix::client
