#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.hpp"

namespace caldrix {

// Replaces `path` with `content` (mode `mode`) through a temporary name, so a
// reader never sees half of it and a link planted at the name is replaced,
// not followed.
Status WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode);

}  // namespace caldrix
