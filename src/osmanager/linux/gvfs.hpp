#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user-level mounts of gvfs, driven through `gio mount`: which location
// gio is asked to mount, what it is told when it prompts, and where gvfs's
// FUSE view shows the share.
namespace caldrix::osmanager {

// The location gio mounts for a share URL: WebDAV over http(s) is gvfs's
// dav(s) scheme (its http backend mounts nothing); smb and others unchanged.
std::string GioLocationFor(std::string_view shareUrl);

// Standard input for `gio mount`: it asks for the user, for SMB the domain
// (blank keeps its default), then the password.
std::string GioAnswers(std::string_view location, std::string_view user, std::string_view password);

// The folder, relative to gvfs's FUSE root, that shows `location`, given the
// names of the root's entries (one per mount, such as
// "smb-share:port=1445,server=host,share=docs" or
// "dav:host=host,port=8080,ssl=false,prefix=%2Fdav"). The URL's path below
// the mount is appended. nullopt when no mount matches.
std::optional<std::string> FindGvfsFolder(const std::vector<std::string>& entries,
                                          std::string_view location);

// gvfs's FUSE root: $XDG_RUNTIME_DIR/gvfs, else /run/user/UID/gvfs.
std::string GvfsRoot();

}  // namespace caldrix::osmanager
