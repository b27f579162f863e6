// Process-wide state of the record layer; src/README.md maps every value to
// its owner, writers, readers and guard.
#pragma once

#include "config/files.h"
#include "record/held_lines.h"
#include "record/recorder.h"

namespace lumaport::record {

// The run's one recorder and the console lines held for after the last
// redraw; each made on first use and never destroyed (the clean-up may end
// the process from any task).
StatusRecorder& status();
HeldLines& heldLines();

// How the writer task replaces status.json: config::replaceFile, and in
// tests a file system that hangs. Set before the recording begins.
using ReplaceFileFn = decltype(&config::replaceFile);
extern ReplaceFileFn replaceRecordFile;

}  // namespace lumaport::record
