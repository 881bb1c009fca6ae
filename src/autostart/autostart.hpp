#pragma once

#include <string>

#include "core/error.hpp"

// The per-user autostart entry: an XDG autostart file
// $XDG_CONFIG_HOME/autostart/<name>.desktop whose Exec is the running
// executable. The entry counts as enabled when it has a non-empty Exec.
namespace caldrix::autostart {

// The folder that holds the entries.
Result<std::string> EntryDir();
Status Enable(const std::string& name);
// An entry or folder that does not exist is not an error.
Status Disable(const std::string& name);
Result<bool> Enabled(const std::string& name);

// Quotes a path for an Exec line where the desktop-entry rules require it.
std::string QuoteExecArg(const std::string& arg);
// The Exec value of a desktop entry's main group, unquoted; empty when absent.
std::string ExecOf(const std::string& entryText);

}  // namespace caldrix::autostart
