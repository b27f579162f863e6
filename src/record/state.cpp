/*
 * Builds each object with new and never deletes it, so no destructor runs at process exit.
 */
#include "record/state.h"

namespace lumaport::record {

StatusRecorder& status() {
    static auto* recorder = new StatusRecorder();
    return *recorder;
}

HeldLines& heldLines() {
    static auto* held = new HeldLines();
    return *held;
}

ReplaceFileFn replaceRecordFile = config::replaceFile;

}  // namespace lumaport::record
