// Entering, leaving and describing the cloud's migration mode of the target.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "config/tree.h"

namespace lumaport::procedures {

// Returns when the cloud API can be reached; otherwise ends the run (code 2).
void checkNetwork();
// Returns when the platform accepted; stores Client.Rsync.Password and
// Client.Rsync.RemoteIp. Otherwise ends the run (code 3).
void liveMigrateInstance();
// None on success.
Status exitLiveMigrateInstance();
// The instance record, or nullopt when the cloud knows no such instance.
Result<std::optional<config::Tree>> describeInstances();
// {in migration mode, the state text}
std::pair<bool, std::string> isServiceLiveMigrateMode();

}  // namespace lumaport::procedures
