// -status: a short human summary of the status file that a run left in the
// program's directory. It takes no lock, writes no log and reads nothing
// but that file.
#pragma once

#include <string>

#include "config/tree.h"

namespace lumaport::run {

// Prints the summary of <directory>/status.json on standard output and gives
// 0; without a file, "No migration has run from this directory." and 1.
int showStatus(const std::string& directory);

// The summary of a decoded status file; `alive` tells whether the recorded
// process still exists.
std::string summarizeStatus(const config::Tree& status, bool alive);

}  // namespace lumaport::run
