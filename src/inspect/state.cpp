#include "inspect/state.h"

namespace lumaport::inspect {

config::StrMap gSysInfo;
SystemPaths gSystemPaths;

}  // namespace lumaport::inspect
