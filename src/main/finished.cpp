/*
 * Decides whether a migration run is refused because the program folder's client.json already
 * records a finished migration. finishedMigrationRefusal first asks finishedMigrationLine with no
 * time, as a plain yes or no, and only then reads user.json for the formatting choice and the
 * status file for the success time, to build the full line. Every file is read as a regular file
 * of at most 1 MiB, and one that cannot be read or decoded counts as saying nothing.
 */
#include "main/finished.h"

#include "base/file_io.h"
#include "base/text.h"
#include "config/files.h"
#include "record/fields.h"

namespace lumaport::run {

namespace {

// Mode 1 and any number outside 0 to 4 are not online, so such runs are never refused here.
bool isOnlineMode(double mode) { return mode == 0 || mode == 2 || mode == 3 || mode == 4; }

// Gives nullopt when the tree is not an object, lacks the key or holds another type there;
// comparing nullopt with a string literal is false.
std::optional<std::string> member(const config::Tree& tree, const char* key) {
    if (!tree.is_object() || !tree.contains(key) || !tree[key].is_string()) {
        return std::nullopt;
    }
    return tree[key].get<std::string>();
}

}  // namespace

// Each nested level must be an object and the leaf a number; any other shape gives nullopt and no
// refusal.
std::optional<double> launchMode(const config::Tree& tree) {
    const auto client = tree.find("Client");
    if (client == tree.end() || !client->is_object()) {
        return std::nullopt;
    }
    const auto net = client->find("Net");
    if (net == client->end() || !net->is_object()) {
        return std::nullopt;
    }
    const auto mode = net->find("Mode");
    return mode != net->end() && mode->is_number() ? std::optional(mode->get<double>()) : std::nullopt;
}

std::optional<std::string> finishedMigrationLine(double mode, const config::Tree& client,
                                                 const std::optional<std::string>& succeededAt, Formats formats) {
    if (!isOnlineMode(mode) || !client.is_object() || !client.contains("Migrate")) {
        return std::nullopt;
    }
    const config::Tree& migrate = client["Migrate"];
    // An absent, null or empty Stage counts as none. A Migrate that is not an object also counts
    // as stageless, but its Result is then missing, so the line is still nullopt.
    const bool noStage = !migrate.is_object() || !migrate.contains("Stage") || migrate["Stage"].is_null() ||
                         member(migrate, "Stage") == "";
    if (member(migrate, "Result") != "succ" || !noStage) {
        return std::nullopt;
    }
    const std::string when =
        succeededAt ? "succeeded at " + *succeededAt : "succeeded (when is not recorded: no status.json of it)";
    const std::string run = formats == Formats::yes
                                ? "; a new run would format the target's disks again and copy over it."
                                : "; a new run would copy over the target again (\"Formart\" is \"false\" in "
                                  "user.json: its disks are not formatted first).";
    return "The last migration from this folder " + when + run +
           " To migrate again on purpose, set \"Result\" in \"Migrate\" of client.json to \"\" and run again.";
}

std::optional<std::string> lastSuccessTime(const std::string& directory) {
    // Only a regular file of at most 1 MiB, as -status reads it.
    const RegularRead read = readRegularFile(directory + "/" + record::kStatusFile, 1);
    // A missing, oversized or non-regular status file gives no time, and the line then says that
    // when is not recorded.
    if (!read.failure.empty()) {
        return std::nullopt;
    }
    auto decoded = config::decode(read.bytes);
    if (!decoded.ok()) {
        return std::nullopt;
    }
    const config::Tree& status = decoded.value;
    const auto kind = member(status, "Kind");
    // Only a success of a migrate or stage3 run counts; any other Kind, or a State other than
    // "success", leaves the time unknown.
    if (member(status, "State") != "success" || (kind != "migrate" && kind != "stage3")) {
        return std::nullopt;
    }
    // Anyone who can write the folder can write the file: shown escaped.
    const auto at = member(status, "UpdatedAt");
    return at ? std::optional(escapeForTerminal(*at)) : std::nullopt;
}

std::optional<config::Tree> programClientConfig(const std::string& directory) {
    const RegularRead read = readRegularFile(directory + "/client.json", 1);
    if (!read.failure.empty()) {
        return std::nullopt;
    }
    auto client = config::decode(read.bytes);
    if (!client.ok()) {
        return std::nullopt;
    }
    return std::move(client.value);
}

std::optional<std::string> finishedMigrationRefusal(const std::string& directory, double mode) {
    const std::optional<config::Tree> client = programClientConfig(directory);
    // This first call passes no time only to learn whether a refusal is due at all, so user.json
    // and the status file are read only then.
    if (!client || !finishedMigrationLine(mode, *client, std::nullopt)) {
        return std::nullopt;
    }
    // user.json as the loading reads it; a file that cannot be read says
    // nothing of the disks, and formatting is the default.
    Formats formats = Formats::yes;
    // Only a decodable user.json whose Formart is the string "false" switches to Formats::no; a
    // boolean false, or any read or decode failure, keeps formatting.
    if (const RegularRead user = readRegularFile(directory + "/user.json", 1); user.failure.empty()) {
        if (auto decoded = config::decode(user.bytes); decoded.ok() && member(decoded.value, "Formart") == "false") {
            formats = Formats::no;
        }
    }
    return finishedMigrationLine(mode, *client, lastSuccessTime(directory), formats);
}

}  // namespace lumaport::run
