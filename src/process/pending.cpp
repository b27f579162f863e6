// Placeholder until the lock and daemon mode land: refuses honestly.
#include "process/lock.h"

namespace lumaport::process {

bool getLock() { return false; }
void releaseLock() {}
Result<int> setDaemon() { return Result<int>::failure("daemon mode is not available in this build"); }

}  // namespace lumaport::process
