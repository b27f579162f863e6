// -preflight: what a migration run checks before it enters migration mode,
// and nothing that changes anything. No lock is taken, no log is written,
// client.json is never written and the cloud is only asked to describe the
// target.
#pragma once

#include <string>
#include <vector>

#include "config/tree.h"
#include "main/options.h"

namespace lumaport::run {

// One line per check, then "Ready to migrate." (status 0) or the list of
// what blocks (status 2).
int preflightRun(const Options& options);

// The members of client.json that a run reads late, with the type it reads
// them as, that are missing (where required) or of another type: one line
// each, none when all are right.
std::vector<std::string> clientKeyProblems(const config::Tree& client);
std::vector<std::string> userKeyProblems(const config::Tree& user);

}  // namespace lumaport::run
