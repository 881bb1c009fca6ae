#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "osmanager/os_manager.hpp"

// Drive letters as the portal and the page see them ("X:"), each backed by a
// folder under a drives root.
namespace caldrix::osmanager {

// "x", "x:", "X:" and "X:\" all give "X:"; empty when it is not one letter.
std::string NormalizeDrive(std::string_view drive);
// The folder of a drive: root/X; empty when `drive` is not one letter.
std::string DriveFolder(const std::string& root, std::string_view drive);
// The drives root: CALDRIX_DRIVES_DIR, else ~/CaldrixDrives.
std::string DefaultDrivesRoot();

// Free letters C..Z in order; a letter is taken when its folder is one of
// `mountPoints`. A count of 0 or less gives every free letter; fewer than
// `count` gives those found with the shortfall as the error.
DriveLetters ChooseDrives(const std::string& root, const std::set<std::string>& mountPoints,
                         int count);

}  // namespace caldrix::osmanager
