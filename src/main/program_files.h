// The files a run trusts. The program runs as root, reads its settings from
// its folder and runs the hook scripts that client.json names: a file or a
// folder among them that another user could change would let that user run
// commands as root, so a run refuses them before it writes or sends
// anything.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace lumaport::run {

// What the run reads and runs: a migration also the exclude list and the
// hook scripts; -clean only the program and the two files it reads.
enum class Purpose { migrate, clean };

// Judges, by the rule of base/trusted_path.h, in this order: the program
// file (`programFile`, /proc/self/exe in a run), the program's folder,
// user.json and client.json (a symbolic link in their place is refused: the
// readers never follow one), and for a migration rsync_excludes_linux.txt
// and each hook script that client.json in that folder names (a relative
// path taken from the folder). Gives the first refusal line. A missing file
// in the folder is the loading's to report; a missing hook script, or one
// in a folder that does not exist, is refused: someone else could create it
// before it runs.
Status checkProgramFiles(const std::string& programDir, const std::string& programFile, Purpose purpose);

// The warning for a user.json in `programDir` that group or others may read
// (it holds the cloud credential), with the command that mends it; nullopt
// when only its owner may read it, or when it cannot be looked at.
std::optional<std::string> readableCredentialWarning(const std::string& programDir);

}  // namespace lumaport::run
