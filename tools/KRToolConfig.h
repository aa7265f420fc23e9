// krlog config check: a configuration file as a host reads it.
#pragma once

#include <string>

// Checks `file` (null: the file a host would load) for the executable `exe`
// (null: overrides listed, not applied). Exit code: 0 clean, 1 a problem or
// an unreadable file.
int runConfigCheck(const std::string* file, const std::string* exe);
