// The files a run trusts. The program runs as root, reads its settings from
// its folder and runs the hook scripts that client.json names: a file or a
// folder among them that another user could change would let that user run
// commands as root, so a run refuses them before it sends anything.
#pragma once

#include <string>

#include "base/error.h"

namespace lumaport::run {

// Checks, in this order, the program's folder, user.json, client.json,
// rsync_excludes_linux.txt, and each hook script of the loaded client.json
// with the folder that holds it (the folder of its real file as well, when
// it is reached through a link). Gives, for the first that group or others
// may write or that root does not own, a line that names it, its mode and
// the command that mends it. What does not exist is not checked: a missing
// hook script runs nothing.
Status checkProgramFiles(const std::string& programDir);

}  // namespace lumaport::run
