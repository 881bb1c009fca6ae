#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace caldrix::records {

// True for "smb" in any letter case, surrounding white space ignored.
bool IsSmbSharedFolder(std::string_view sfType);
// The share path of an SMB URL or UNC path, without the host ("team/docs").
std::string SmbSharePath(std::string_view url);

}  // namespace caldrix::records

namespace caldrix::records {

// The host (with port) of a URL; the part after "://" when it does not parse;
// otherwise the input unchanged.
std::string ExtractDomainFromURL(std::string_view url);

}  // namespace caldrix::records
