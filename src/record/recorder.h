// The run's one recorder of status.json. Only a run that holds the lock
// records, so a refused second client never overwrites the file of the one
// running.
//
// The file is written by a task of its own, never under the recorder's lock:
// a program directory on a file system that hangs stalls that task alone,
// while the copy loop, the signal task and the exit go on. A change "written
// at once" waits for the write a moment, so that a reader sees it; once a
// write has outlasted that moment, nobody waits for the file any more until
// one lands again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/files.h"
#include "config/tree.h"
#include "record/fields.h"
#include "record/throughput.h"

namespace lumaport::record {

class StatusRecorder {
public:
    using Clock = std::chrono::steady_clock;

    // Start recording into <directory>/status.json; call once the lock is
    // held. Stage "precheck", State "running". From here until finish the
    // writer task rewrites the file whenever it is 2 s old, whatever the run
    // is waiting on.
    void beginMigration(const std::string& directory, const config::Tree& launchConfig);
    void beginClean(const std::string& directory);
    // From here on lumaport.prom goes beside status.json into the folder that
    // `Client.Extra.MetricsDir` of this client.json names, if any (a clean
    // run reads client.json only after it has begun).
    void useMetricsOf(const config::Tree& clientConfig);

    // Written at once. RunStage::verify also starts the verification's clock.
    void setStage(RunStage stage);
    // When the verification began, once it has.
    std::optional<Clock::time_point> verifyBegan();
    void setVerify(const VerifyRecord& record);
    void setDowntime(double seconds);
    // The pre-script's exit status when it did not succeed (-1: it did not
    // run), and what was recorded so far.
    void setPreScriptFailure(int status);
    std::optional<int> preScriptFailure();
    // Pre-script to the end of the last pass and the verification, when no
    // post-script follows.
    void setCutover(double seconds);
    // The paths rsync could not copy on the last pass (its exit 23 or 24).
    void setUncopied(std::uint64_t paths);
    std::optional<std::uint64_t> uncopied();
    void setLastPass(double seconds);
    void setJournal(const JournalRecord& record);
    void setPass(int pass, int passes);
    void setCompression(std::string compression);
    // One reading of the worker's count during the copy, in KiB (0: none
    // this cycle), made only while the console shows a bar; a reading draws
    // it. Feeds the throughput; the file shows it at the next heartbeat.
    void copied(double transmittedKiB);
    // Hands the file to the writer when the heartbeat is due (the loops that
    // wait call it every cycle); never waits.
    void tick();
    // The copy has succeeded: Progress 100 from now on, bar or no bar.
    void copySucceeded();

    // The run ends with status 0 but did not do what it was started for.
    void markFailed();
    // The exit status the run is about to end with (default 0).
    void setExitCode(int code);
    // Writes the final State, ExitCode and Message, then stops recording and
    // the writer. The lock's release calls it, before the lock file goes.
    void finish();

    // The log is open: a write failure met before is logged now. Later
    // failures are logged each time writing goes from working to failing.
    void logReady();

    // The fields as they would be written now (tests).
    StatusFields fields();
    // Forgets everything (tests).
    void reset();

private:
    // One moment of the run, as the writer puts it on disk.
    struct Snapshot {
        std::string path;
        std::optional<std::string> metricsPath;
        StatusFields fields;
        bool final = false;
    };
    // Whether the last write of a file failed, and its failure while the log
    // was not open yet.
    struct WriteHealth {
        bool failing = false;
        std::optional<std::string> unlogged;
    };

    void begin(const std::string& directory, std::optional<std::string> kind, std::optional<double> mode,
               std::optional<std::string> metricsPath);
    void startWriter();
    void stopWriter();
    void writerTask(std::uint64_t epoch);
    // Hands the fields as they are now to the writer; the number it will
    // report once written.
    std::uint64_t publishLocked();
    // Publishes and waits for the write, a moment at most (see above).
    void publishAndWaitLocked(std::unique_lock<std::mutex>& lock, Clock::duration moment);
    void publishIfDueLocked();
    StatusFields fieldsLocked() const;
    // Adds to `lines` what the log gets for the outcome of a write.
    static void noteOutcome(const std::string& path, const std::optional<std::string>& failed, WriteHealth& health,
                            std::vector<std::string>& lines);

    std::mutex mu_;
    bool active_ = false;
    std::string directory_;
    std::string path_;
    std::optional<std::string> metricsPath_;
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
    Throughput throughput_;
    bool failed_ = false;
    int exitCode_ = 0;
    std::optional<std::string> finalState_;
    std::optional<std::string> finalMessage_;
    std::chrono::system_clock::time_point startedAt_;
    std::optional<Clock::time_point> verifyBegan_;
    std::optional<VerifyRecord> verify_;
    std::optional<double> downtime_;
    std::optional<int> preScriptFailure_;
    std::optional<double> cutover_;
    std::optional<std::uint64_t> uncopied_;
    std::optional<double> lastPass_;
    std::optional<JournalRecord> journal_;

    // Between the callers and the writer task.
    std::optional<Snapshot> pending_;
    std::uint64_t published_ = 0;
    std::uint64_t written_ = 0;
    Clock::time_point lastPublish_;
    bool writing_ = false;
    // A caller gave up waiting on the write in flight; cleared when one lands.
    bool stalled_ = false;
    // A writer task left behind in a hung write ends when it sees another.
    std::uint64_t epoch_ = 0;
    std::condition_variable wakeWriter_;
    std::condition_variable wroteFile_;
    WriteHealth statusHealth_;
    WriteHealth metricsHealth_;

    // The writer's handle, under its own lock: it is joined with mu_ free.
    std::mutex writerMu_;
    std::thread writer_;
};

}  // namespace lumaport::record
