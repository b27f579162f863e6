// The file transfer in the background with its progress bar.
#pragma once

#include "base/error.h"

namespace lumaport::procedures {

// Returns when every file system has been copied; else ends the run (code 6).
void sync();
// Amount transmitted so far, in the unit of gFsSize.
Result<double> getTransmittedSize();

}  // namespace lumaport::procedures
