#pragma once

#include <string>

#include "core/error.hpp"

namespace caldrix::requests {

// The error for a reply outside 200..299, with the portal's message when
// the body is a JSON object; a message longer than 1 KiB is cut to its
// first 1 KiB (whole characters) and "…".
Error nonOkStatusError(int status, const std::string& body);

}  // namespace caldrix::requests
