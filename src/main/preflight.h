#pragma once

namespace lumaport::run {

// Returns when the target may be migrated; else ends the run with code 2.
void validateBeforeStartRunning();

}  // namespace lumaport::run
