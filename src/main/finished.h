// A migration that already succeeded is not started again by accident: the
// target may serve users by now, and a new run formats its disks and copies
// with --delete.
#pragma once

#include <optional>
#include <string>

#include "config/tree.h"

namespace lumaport::run {

// The `Client.Net.Mode` that the dispatch of a run will read from the
// client.json of its launch, when the tree holds a number there.
std::optional<double> launchMode(const config::Tree& tree);

// The refusal line for a run of an online mode (0, 2, 3, 4) whose
// client.json records a finished migration (`Migrate.Result` "succ" and no
// `Migrate.Stage`); nullopt when the run may go on. `succeededAt` is when the
// last migration succeeded, when known.
// `formats`: whether a new run asks the worker to format the target's
// disks (user.json's "Formart" is not "false").
enum class Formats { yes, no };
std::optional<std::string> finishedMigrationLine(double mode, const config::Tree& client,
                                                 const std::optional<std::string>& succeededAt,
                                                 Formats formats = Formats::yes);

// When the last run from `directory` ended a migration with success, as its
// status file records it (UTC, RFC 3339); nullopt when it does not say.
std::optional<std::string> lastSuccessTime(const std::string& directory);

// client.json of the program's `directory`, read as the loading reads it (a
// regular file of at most 1 MiB, not through a link); nullopt when it cannot
// be read or decoded (start-up reports that).
std::optional<config::Tree> programClientConfig(const std::string& directory);

// The refusal for a run whose workflow `mode` selects, from the client.json
// and the status file in the program's `directory`; nullopt when the run may
// go on (also when client.json cannot be read: start-up reports that).
std::optional<std::string> finishedMigrationRefusal(const std::string& directory, double mode);

}  // namespace lumaport::run
