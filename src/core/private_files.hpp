#pragma once

#include <string>

#include "core/error.hpp"

// Folders and files that only this user may see or replace, also inside a
// folder that other users share (/tmp).
namespace caldrix {

// Creates `dir` (mode 0700) when missing; otherwise it must be a real folder,
// not a symbolic link, owned by this user. Its mode is narrowed to 0700.
// A folder that belongs to someone else is refused, never used.
Status EnsurePrivateDir(const std::string& dir);

// Makes `dir` and the folders above it that are missing (each mode 0700);
// folders that exist are left as they are.
Status MakeFolderPath(const std::string& dir);

// Opens `path` for appending, creating it with mode 0600, never through a
// symbolic link; it must be a regular file owned by this user.
Result<int> OpenPrivateAppend(const std::string& path);

// Opens `path` with `flags` (O_CREAT takes `mode`), never through a symbolic
// link and never waiting: a FIFO or a device put in its place is refused
// instead of blocking start-up. The descriptor is a regular file's, in
// blocking mode.
Result<int> OpenRegularFile(const std::string& path, int flags, unsigned mode = 0);

}  // namespace caldrix
