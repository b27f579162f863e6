// status.json: what a run is doing, for the operator and for fleet tools,
// in the program's directory.
//
// Members (encoded like client.json; a member without a value is left out):
// Pid, Version, Kind, Mode, Stage, State, ExitCode, Message, Pass, Passes,
// Compression, Progress, TransmittedKiB, TotalKiB, RateKiBps, EtaSeconds,
// StartedAt, UpdatedAt; Verify, VerifyDifferences, VerifyFiles, VerifySeconds
// once the copy was verified; DowntimeSeconds (pre-script to post-script),
// CutoverSeconds (pre-script to the copy's end, when no post-script
// follows), PreScriptStatus (a pre-script that failed: its exit status, -1
// when it did not run), UncopiedPaths (the paths rsync could not copy on the
// last pass) and LastPassSeconds (the last of two or more passes); with the
// change journal
// on, Journal ("used" or "not used"), JournalPaths (the paths the last pass
// copied) or JournalReason (why it was not used). It never holds a secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "config/tree.h"

namespace lumaport::record {

enum class RunStage { precheck, wait, init, sync, verify, reconfigure, release, done };

inline constexpr const char* kStatusFile = "status.json";

// One recorded moment of a run, as written.
struct StatusFields {
    long long pid = 0;
    std::string version;
    std::optional<std::string> kind;
    std::optional<double> mode;
    std::string stage;
    std::string state;
    std::optional<int> exitCode;
    std::optional<std::string> message;
    std::optional<int> pass;
    std::optional<int> passes;
    // "on", "off", or "measuring" while "auto" decides; absent when
    // `Client.Rsync.Compress` is.
    std::optional<std::string> compression;
    std::optional<int> progress;
    std::optional<double> transmittedKiB;
    std::optional<double> totalKiB;
    std::optional<double> rateKiBps;
    std::optional<double> etaSeconds;
    std::string startedAt;
    std::string updatedAt;
    std::optional<std::string> verify;
    std::optional<double> verifyDifferences;
    std::optional<double> verifyFiles;
    std::optional<double> verifySeconds;
    std::optional<double> downtimeSeconds;
    std::optional<double> preScriptStatus;
    std::optional<double> cutoverSeconds;
    std::optional<double> uncopiedPaths;
    std::optional<double> lastPassSeconds;
    std::optional<std::string> journal;
    std::optional<double> journalPaths;
    std::optional<std::string> journalReason;
};

// Whether the change journal drove the last pass: the paths it took, or
// why the pass was a full one.
struct JournalRecord {
    bool used = false;
    std::optional<std::uint64_t> paths;
    std::optional<std::string> reason;
};

// The verification's result: "identical", "differs" or "failed"; the counts
// only where the pass ran to its end.
struct VerifyRecord {
    std::string verdict;
    std::optional<std::uint64_t> differences;
    std::optional<std::uint64_t> files;
    double seconds = 0;
};

// The member at the end of `keys`, or nullptr; the file read at launch is
// not validated yet, so any member may be missing or of another type.
const config::Tree* launchMember(const config::Tree& root, std::initializer_list<const char*> keys);
const char* stageName(RunStage stage);
// The file's bytes: sorted members, one tab per level, like client.json.
std::string encodeStatus(const StatusFields& fields);
// "2019-03-07T13:05:09Z"
std::string rfc3339(std::chrono::system_clock::time_point at);
// The Kind of a migration run from the client.json read at launch: "migrate"
// for the online modes, the staged mode's "stage1".."stage3" by
// Migrate.Stage; nullopt when the file names no workflow.
std::optional<std::string> migrationKind(const config::Tree& launchConfig);
// The Mode of the client.json read at launch, when it names one.
std::optional<double> launchMode(const config::Tree& launchConfig);
// A console message fit for a file that everyone may read: the parser's
// echo of a malformed file ("; last read: '...'") may quote a secret.
std::string publicMessage(const std::string& message);

}  // namespace lumaport::record
