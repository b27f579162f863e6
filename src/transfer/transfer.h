// The rsync passes that copy the source tree to the target's daemon.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "process/command.h"

namespace lumaport::transfer {

// None when every pass succeeded; "rsync stopped" after a stop request;
// "exception raised from `rsync`" on a failed pass.
Status syncFile();
// {the pass counts as successful, error}
Result<bool> execRsync(const std::vector<std::string>& args);
// Same shape as process::execute; replaced by tests.
extern process::ExecuteFn executeRsync;
int calCounts();
double diskStat();
// Disk-activity samples taken while the target restarts; starts as {0.0}.
extern std::vector<double> gDiskStats;
// Takes the reference reading that the first disk-activity sample is measured
// against (when the wait for the target begins).
void startDiskStat();
int preHookScript();
int postHookScript();
// Removes pwd.txt (and other temporary files) from the program's directory.
void removeTempFiles();

// The tree that is copied: "/" in the program; tests point it at a fixture.
void setSourceRoot(std::string root);

}  // namespace lumaport::transfer
