// Process-wide state of the cloud API client; src/README.md maps every value
// to its owner, writers, readers and guard.
#pragma once

#include "base/guarded.h"
#include "config/tree.h"

namespace lumaport::cloudapi {

// SecretId, SecretKey, Region, InstanceId from user.json, and what the calls
// made with it have added. Reached through the functions of cloud_api.h.
extern Guarded<config::StrMap> gAPIConfig;

}  // namespace lumaport::cloudapi
