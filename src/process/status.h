// status.json: what a run is doing, for the operator and for fleet tools,
// in the program's directory. Only a run that holds the lock records it, so
// a refused second client never overwrites the file of the one running.
//
// Members (encoded like client.json; a member without a value is left out):
// Pid, Version, Kind, Mode, Stage, State, ExitCode, Message, Pass, Passes,
// Compression, Progress, TransmittedKiB, TotalKiB, RateKiBps, EtaSeconds,
// StartedAt, UpdatedAt; Verify, VerifyDifferences, VerifyFiles, VerifySeconds
// once the copy was verified; DowntimeSeconds (pre-script to post-script) and
// LastPassSeconds (the last of two or more passes); with the change journal
// on, Journal ("used" or "not used"), JournalPaths (the paths the last pass
// copied) or JournalReason (why it was not used). It never holds a secret.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rate_meter.h"
#include "config/tree.h"

namespace lumaport::process {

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

// A console line that must wait until the status line has been drawn for
// the last time.
struct HeldLine {
    bool warning = false;
    std::string text;
};

// The file's bytes: sorted members, one tab per level, like client.json.
std::string encodeStatus(const StatusFields& fields);
// "2019-03-07T13:05:09Z"
std::string rfc3339(std::chrono::system_clock::time_point at);
// The Kind of a migration run from the client.json read at launch: "migrate"
// for the online modes, the staged mode's "stage1".."stage3" by
// Migrate.Stage; nullopt when the file names no workflow.
std::optional<std::string> migrationKind(const config::Tree& launchConfig);
// A console message fit for a file that everyone may read: the parser's
// echo of a malformed file ("; last read: '...'") may quote a secret.
std::string publicMessage(const std::string& message);

// The run's one recorder. Every call may come from any task; before begin
// (and after finish) nothing is written.
class StatusRecorder {
public:
    using Clock = std::chrono::steady_clock;

    // Start recording into <directory>/status.json; call once the lock is
    // held. Stage "precheck", State "running". From here until finish a
    // heartbeat task rewrites the file whenever it is 2 s old, whatever the
    // run is waiting on.
    void beginMigration(const std::string& directory, const config::Tree& launchConfig);
    void beginClean(const std::string& directory);

    // Written at once. RunStage::verify also starts the verification's clock.
    void setStage(RunStage stage);
    // When the verification began, once it has.
    std::optional<Clock::time_point> verifyBegan();
    void setVerify(const VerifyRecord& record);
    void setDowntime(double seconds);
    void setLastPass(double seconds);
    void setJournal(const JournalRecord& record);
    void setPass(int pass, int passes);
    void setCompression(std::string compression);
    // One reading of the worker's count during the copy, in KiB (0: none
    // this cycle), made only while the console shows a bar; a reading draws
    // it. Feeds the throughput, logs it once a minute, and writes the file at
    // the heartbeat.
    void copied(double transmittedKiB);
    // Writes the file when the heartbeat is due (the loops that wait call it
    // every cycle).
    void tick();
    // The copy has succeeded: Progress 100 from now on, bar or no bar.
    void copySucceeded();

    // The run ends with status 0 but did not do what it was started for.
    void markFailed();
    // The exit status the run is about to end with (default 0).
    void setExitCode(int code);
    // Writes the final State, ExitCode and Message, then stops recording and
    // the heartbeat. The lock's release calls it, before the lock file goes.
    void finish();

    // The log is open: a write failure met before is logged now. Later
    // failures are logged each time writing goes from working to failing.
    void logReady();

    // A warning for the console that must wait until the progress bar has
    // been drawn for the last time.
    void holdNotice(std::string notice);
    std::optional<std::string> takeNotice();
    // Lines for the console in the order held, printed before the notice.
    void holdLine(HeldLine line);
    std::vector<HeldLine> takeLines();

    // The fields as they would be written now (tests).
    StatusFields fields();
    // Forgets everything (tests).
    void reset();

private:
    void begin(const std::string& directory, std::optional<std::string> kind, std::optional<double> mode);
    void finishRecording();
    void beat();
    void stopHeartbeat();
    StatusFields fieldsLocked() const;
    void writeLocked();
    void logThroughputLocked(double transmittedKiB);

    std::mutex mu_;
    bool active_ = false;
    std::string path_;
    std::optional<std::string> kind_;
    std::optional<double> mode_;
    RunStage stage_ = RunStage::precheck;
    bool copyStarted_ = false;
    // Progress is written only while it says what a bar shows: once a
    // reading has drawn one, or when the copy has succeeded.
    bool barDrawn_ = false;
    bool copySucceeded_ = false;
    std::optional<int> pass_;
    std::optional<int> passes_;
    std::optional<std::string> compression_;
    std::optional<double> transmitted_;
    RateMeter meter_;
    bool failed_ = false;
    int exitCode_ = 0;
    std::optional<std::string> finalState_;
    std::optional<std::string> finalMessage_;
    std::chrono::system_clock::time_point startedAt_;
    Clock::time_point lastWrite_;
    Clock::time_point copyBegan_;
    Clock::time_point lastThroughputLog_;
    // Whether the last write failed, and its failure while the log was not
    // open yet.
    bool writeFailing_ = false;
    std::optional<std::string> unloggedFailure_;
    std::optional<std::string> notice_;
    std::optional<Clock::time_point> verifyBegan_;
    std::optional<VerifyRecord> verify_;
    std::optional<double> downtime_;
    std::optional<double> lastPass_;
    std::optional<JournalRecord> journal_;
    std::vector<HeldLine> lines_;
    // Wakes the heartbeat when recording stops.
    std::condition_variable stopBeat_;
    // The heartbeat task, under its own lock: it is joined with mu_ free.
    std::mutex heartbeatMu_;
    std::thread heartbeat_;
};

StatusRecorder& status();

}  // namespace lumaport::process
