/*
 * Turns a run's recorded values into status.json and reads the few launch settings the record
 * needs. encodeStatus builds a JSON object from a StatusFields snapshot. It always writes Pid,
 * Version, Stage, State, StartedAt and UpdatedAt, and writes each optional member only when it
 * holds a value; rfc3339 gives the timestamps' text. launchMode and migrationKind walk the
 * unvalidated client.json through launchMember, so a missing or mistyped member gives nullopt
 * rather than an error. publicMessage trims a console message before it is stored.
 */
#include "record/fields.h"

#include <ctime>
#include <initializer_list>

#include "config/json_encode.h"

namespace lumaport::record {

namespace {

// Only an empty optional leaves the key out: a held zero, such as ExitCode 0, is still written, as
// a JSON number converted through double.
template <class T>
void putIf(config::Tree& tree, const char* key, const std::optional<T>& value) {
    if (value) {
        tree[key] = config::number(static_cast<double>(*value));
    }
}

}  // namespace

const config::Tree* launchMember(const config::Tree& root, std::initializer_list<const char*> keys) {
    const config::Tree* node = &root;
    for (const char* key : keys) {
        // Each step needs an object that holds the key; with {"Client": 5} and keys Client, Net
        // the walk stops at 5, which is not an object, and gives nullptr. An empty key list
        // returns root itself.
        if (!node->is_object() || !node->contains(key)) {
            return nullptr;
        }
        // The result points into root, so it is valid only while root lives unchanged.
        node = &(*node)[key];
    }
    return node;
}

const char* stageName(RunStage stage) {
    switch (stage) {
        case RunStage::precheck:
            return "precheck";
        case RunStage::wait:
            return "wait";
        case RunStage::init:
            return "init";
        case RunStage::sync:
            return "sync";
        case RunStage::verify:
            return "verify";
        case RunStage::reconfigure:
            return "reconfigure";
        case RunStage::release:
            return "release";
        case RunStage::done:
            return "done";
    }
    // Reached only for a value outside the enumerators, which falls back to the first stage's
    // name.
    return "precheck";
}

std::string encodeStatus(const StatusFields& f) {
    config::Tree tree = config::Tree::object();
    tree["Pid"] = config::number(static_cast<double>(f.pid));
    tree["Version"] = f.version;
    if (f.kind) {
        tree["Kind"] = *f.kind;
    }
    putIf(tree, "Mode", f.mode);
    tree["Stage"] = f.stage;
    tree["State"] = f.state;
    putIf(tree, "ExitCode", f.exitCode);
    if (f.message) {
        tree["Message"] = *f.message;
    }
    putIf(tree, "Pass", f.pass);
    putIf(tree, "Passes", f.passes);
    if (f.compression) {
        tree["Compression"] = *f.compression;
    }
    putIf(tree, "Progress", f.progress);
    putIf(tree, "TransmittedKiB", f.transmittedKiB);
    putIf(tree, "TotalKiB", f.totalKiB);
    putIf(tree, "RateKiBps", f.rateKiBps);
    putIf(tree, "EtaSeconds", f.etaSeconds);
    tree["StartedAt"] = f.startedAt;
    tree["UpdatedAt"] = f.updatedAt;
    if (f.verify) {
        tree["Verify"] = *f.verify;
    }
    putIf(tree, "VerifyDifferences", f.verifyDifferences);
    putIf(tree, "VerifyFiles", f.verifyFiles);
    putIf(tree, "VerifySeconds", f.verifySeconds);
    putIf(tree, "DowntimeSeconds", f.downtimeSeconds);
    putIf(tree, "CutoverSeconds", f.cutoverSeconds);
    putIf(tree, "PreScriptStatus", f.preScriptStatus);
    putIf(tree, "UncopiedPaths", f.uncopiedPaths);
    putIf(tree, "LastPassSeconds", f.lastPassSeconds);
    if (f.journal) {
        tree["Journal"] = *f.journal;
    }
    putIf(tree, "JournalPaths", f.journalPaths);
    if (f.journalReason) {
        tree["JournalReason"] = *f.journalReason;
    }
    return config::encodeIndented(tree);
}

std::string rfc3339(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    // Converts to UTC, so the literal Z in the format holds; to_time_t has already dropped any
    // fraction of a second.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<std::string> migrationKind(const config::Tree& launchConfig) {
    const auto m = launchMode(launchConfig);
    if (!m) {
        return std::nullopt;
    }
    // Compared as doubles: 2.5 matches neither these modes nor 1, so it gives nullopt.
    if (*m == 0 || *m == 2 || *m == 3 || *m == 4) {
        return "migrate";
    }
    if (*m != 1) {
        return std::nullopt;
    }
    // In mode 1 the Kind is the successor of Migrate.Stage's text: empty gives stage1, stage1
    // gives stage2, stage2 gives stage3; stage3, any other text or a non-string gives nullopt.
    const config::Tree* stage = launchMember(launchConfig, {"Migrate", "Stage"});
    if (stage == nullptr || !stage->is_string()) {
        return std::nullopt;
    }
    const auto& text = stage->get_ref<const std::string&>();
    if (text.empty()) {
        return "stage1";
    }
    if (text == "stage1") {
        return "stage2";
    }
    if (text == "stage2") {
        return "stage3";
    }
    return std::nullopt;
}

std::optional<double> launchMode(const config::Tree& launchConfig) {
    const config::Tree* mode = launchMember(launchConfig, {"Client", "Net", "Mode"});
    if (mode == nullptr || !mode->is_number()) {
        return std::nullopt;
    }
    return mode->get<double>();
}

std::string publicMessage(const std::string& message) {
    const auto echo = message.find("; last read: ");
    // Everything from the first "; last read: " on is dropped, marker included; a message without
    // it is returned whole.
    return echo == std::string::npos ? message : message.substr(0, echo);
}

}  // namespace lumaport::record
