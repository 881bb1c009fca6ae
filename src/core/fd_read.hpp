#pragma once

#include <cstddef>
#include <string>

#include "core/error.hpp"

namespace caldrix {

// Reads `fd` to its end, but never more than `limit` + 1 bytes, so a caller
// can tell a file over its limit (size() > limit) without holding all of it.
// The caller keeps and closes `fd`.
Result<std::string> ReadFdUpTo(int fd, std::size_t limit);

}  // namespace caldrix
