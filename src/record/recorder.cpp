/*
 * Keeps a run's state under mu_ and hands snapshots of it to a single writer thread that replaces
 * status.json and, when a metrics path is set, the metrics file. Callers start with beginMigration
 * or beginClean, change members through the setters, and end with finish, which records the final
 * state and stops the writer; reset clears everything for another run. Most setters publish and
 * wait a bounded time for the write, while copied and tick publish only when the heartbeat is due.
 * pending_ holds only the newest unwritten snapshot, and the published_ and written_ counters tell
 * a caller when its snapshot, or a later one, has landed.
 */
#include "record/recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "config/files.h"
#include "config/state.h"
#include "logging/console.h"
#include "logging/log.h"
#include "record/metrics.h"
#include "record/metrics_file.h"
#include "record/state.h"

namespace lumaport::record {

namespace {

// Often enough for a script polling every few seconds; rare enough that a
// loaded disk does not notice.
constexpr auto kHeartbeat = std::chrono::seconds(2);
// How long a change written at once waits for its write. The final state is
// flushed to the disk, which a loaded machine may take a while to do.
constexpr auto kChangeWait = std::chrono::seconds(1);
// Used for the final snapshot, which is flushed, and for stopWriter's wait for the writer to go
// idle.
constexpr auto kFinalWait = std::chrono::seconds(5);

// Truncates toward zero: 1023.9 KiB is recorded as 1023.
double whole(double value) { return std::trunc(value); }

// One decimal is enough for a rate, and keeps the file short.
double oneDecimal(double value) { return std::round(value * 10) / 10; }

}  // namespace

void StatusRecorder::beginMigration(const std::string& directory, const config::Tree& launchConfig) {
    // Any of kind, mode or metrics path may be nullopt when the launch file lacks or mistypes the
    // member.
    begin(directory, migrationKind(launchConfig), launchMode(launchConfig), metricsPath(launchConfig, directory));
}

void StatusRecorder::beginClean(const std::string& directory) { begin(directory, "clean", std::nullopt, std::nullopt); }

void StatusRecorder::useMetricsOf(const config::Tree& clientConfig) {
    std::unique_lock lock(mu_);
    // Ignored unless recording is active; the new path is resolved against begin's directory and
    // published at once.
    if (active_) {
        metricsPath_ = metricsPath(clientConfig, directory_);
        publishAndWaitLocked(lock, kChangeWait);
    }
}

void StatusRecorder::begin(const std::string& directory, std::optional<std::string> kind, std::optional<double> mode,
                           std::optional<std::string> metrics) {
    {
        std::lock_guard lock(mu_);
        active_ = true;
        directory_ = directory;
        path_ = directory + "/" + kStatusFile;
        metricsPath_ = std::move(metrics);
        kind_ = std::move(kind);
        mode_ = mode;
        startedAt_ = std::chrono::system_clock::now();
    }
    // Called with mu_ released because startWriter takes mu_ itself to bump the epoch.
    startWriter();
    std::unique_lock lock(mu_);
    publishAndWaitLocked(lock, kChangeWait);
}

void StatusRecorder::startWriter() {
    std::lock_guard handle(writerMu_);
    // A writer still joinable keeps running across a new begin; one detached by stopWriter is not
    // joinable, so a fresh one starts.
    if (writer_.joinable()) {
        return;
    }
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(mu_);
        // The new epoch makes any earlier, detached writer return at its next check instead of
        // touching this run's state.
        epoch = ++epoch_;
    }
    writer_ = std::thread([this, epoch] { writerTask(epoch); });
}

// Writes what the callers hand over, and keeps UpdatedAt fresh while the run
// waits on a slow call, a pause or a script, none of which writes the file
// itself. Ends once recording has stopped and the last snapshot is written.
void StatusRecorder::writerTask(std::uint64_t epoch) {
    // This task's own: a writer left behind in a hung write keeps its folder.
    MetricsFolder metricsFolder;
    std::unique_lock lock(mu_);
    while (epoch == epoch_) {
        if (pending_) {
            // Only the newest snapshot is ever taken; one replaced in pending_ before the writer
            // woke is never written.
            const Snapshot snapshot = std::move(*std::exchange(pending_, std::nullopt));
            // Since pending_ held the newest snapshot, writing it covers every publish up to this
            // number.
            const std::uint64_t number = published_;
            writing_ = true;
            // The file writes run without mu_, so setters are not blocked by a slow disk.
            lock.unlock();
            // Only the final state must survive a crash of the machine; the
            // heartbeats are replaced seconds later anyway.
            const auto flush = snapshot.final ? config::Flush::yes : config::Flush::no;
            const auto replaced =
                replaceRecordFile(snapshot.path, ".status.json.tmp", encodeStatus(snapshot.fields), 0644, flush);
            const std::optional<std::string> statusFailed =
                replaced ? std::optional(std::string(std::strerror(replaced->err))) : std::nullopt;
            std::optional<std::string> metricsFailed;
            if (snapshot.metricsPath) {
                metricsFailed = metricsFolder.write(*snapshot.metricsPath, encodeMetrics(snapshot.fields), flush);
            }
            lock.lock();
            // A newer writer started while this one was in the file system; this one leaves the
            // shared state to it.
            if (epoch != epoch_) {
                return;
            }
            std::vector<std::string> lines;
            noteOutcome(snapshot.path, statusFailed, statusHealth_, lines);
            if (snapshot.metricsPath) {
                noteOutcome(*snapshot.metricsPath, metricsFailed, metricsHealth_, lines);
            }
            if (!lines.empty()) {
                // Logging happens with mu_ released, so a slow log write does not hold up the
                // setters.
                lock.unlock();
                for (const auto& line : lines) {
                    logging::logError("%s", line);
                }
                lock.lock();
            }
            writing_ = false;
            // A write that returned, even a failed one, clears stalled_ so callers wait for their
            // writes again.
            stalled_ = false;
            written_ = std::max(written_, number);
            wroteFile_.notify_all();
            continue;
        }
        // The writer ends only when nothing is pending, so the final snapshot queued by finish is
        // written first.
        if (!active_) {
            return;
        }
        // With nothing handed over, the writer publishes by itself every kHeartbeat so UpdatedAt
        // keeps moving.
        if (steadyNow() - lastPublish_ >= kHeartbeat) {
            publishLocked();
            continue;
        }
        wakeWriter_.wait_until(lock, machineDeadline(lastPublish_ + kHeartbeat));
    }
}

void StatusRecorder::noteOutcome(const std::string& path, const std::optional<std::string>& failed, WriteHealth& health,
                                 std::vector<std::string>& lines) {
    // Logged when writing starts to fail, not on every heartbeat after; a
    // failure before the log is open waits for it.
    if (failed && !health.failing) {
        std::string text = formatMessage("Write file[%s] failed: %s.", Args{escapeForTerminal(path), *failed});
        if (logging::logOpen()) {
            lines.push_back(std::move(text));
        } else if (!health.unlogged) {
            // Only the first message while the log is closed is kept; logReady logs it once the
            // log opens.
            health.unlogged = std::move(text);
        }
    }
    health.failing = failed.has_value();
}

std::uint64_t StatusRecorder::publishLocked() {
    // Fields are computed at publish time, so UpdatedAt is when the snapshot was made, not when it
    // was written; final tells whether finish has set a state.
    pending_ = Snapshot{path_, metricsPath_, fieldsLocked(), finalState_.has_value()};
    lastPublish_ = steadyNow();
    wakeWriter_.notify_all();
    return ++published_;
}

void StatusRecorder::publishAndWaitLocked(std::unique_lock<std::mutex>& lock, Clock::duration moment) {
    if (!active_) {
        return;
    }
    const std::uint64_t number = publishLocked();
    const std::uint64_t epoch = epoch_;
    // The snapshot is still queued, but after a timeout nobody waits again until a write returns.
    if (stalled_) {
        return;
    }
    // Ends when this publish or a later one is written, or a new writer epoch begins: number 7 is
    // satisfied by written_ reaching 7 or 9.
    const bool landed = wroteFile_.wait_for(lock, moment, [&] { return written_ >= number || epoch != epoch_; });
    // The file system hangs: from now on the run goes on without the file.
    stalled_ = !landed;
}

void StatusRecorder::publishIfDueLocked() {
    // Publishes without waiting, for callers that run too often to wait on the disk.
    if (active_ && steadyNow() - lastPublish_ >= kHeartbeat) {
        publishLocked();
    }
}

void StatusRecorder::stopWriter() {
    std::lock_guard handle(writerMu_);
    if (!writer_.joinable()) {
        return;
    }
    bool idle = false;
    {
        std::unique_lock lock(mu_);
        wakeWriter_.notify_all();
        const auto quiet = [this] { return !writing_ && !pending_; };
        // When the disk already stalled, idleness is checked without waiting; otherwise the wait
        // may take up to kFinalWait.
        idle = stalled_ ? quiet() : wroteFile_.wait_for(lock, kFinalWait, quiet);
    }
    // A writer stuck in the file system is left to end by itself once the
    // write returns: joining it would make the exit wait for the disk.
    if (idle) {
        writer_.join();
    } else {
        // A detached writer is no longer joinable, so the next startWriter creates a new one with
        // a new epoch.
        writer_.detach();
    }
}

void StatusRecorder::setStage(RunStage stage) {
    std::unique_lock lock(mu_);
    stage_ = stage;
    // Throughput measurement starts only on the first entry into sync, not again on a later one.
    if (stage == RunStage::sync && !copyStarted_) {
        copyStarted_ = true;
        throughput_.begin(steadyNow());
    }
    if (stage == RunStage::verify) {
        verifyBegan_ = Clock::now();
    }
    publishAndWaitLocked(lock, kChangeWait);
}

std::optional<StatusRecorder::Clock::time_point> StatusRecorder::verifyBegan() {
    std::lock_guard lock(mu_);
    return verifyBegan_;
}

void StatusRecorder::setVerify(const VerifyRecord& record) {
    std::unique_lock lock(mu_);
    verify_ = record;
    publishAndWaitLocked(lock, kChangeWait);
}

void StatusRecorder::setDowntime(double seconds) {
    std::unique_lock lock(mu_);
    downtime_ = seconds;
    publishAndWaitLocked(lock, kChangeWait);
}

void StatusRecorder::setPreScriptFailure(int status) {
    std::unique_lock lock(mu_);
    preScriptFailure_ = status;
    publishAndWaitLocked(lock, kChangeWait);
}

std::optional<int> StatusRecorder::preScriptFailure() {
    std::lock_guard lock(mu_);
    return preScriptFailure_;
}

void StatusRecorder::setCutover(double seconds) {
    std::unique_lock lock(mu_);
    cutover_ = seconds;
    publishAndWaitLocked(lock, kChangeWait);
}

void StatusRecorder::setUncopied(std::uint64_t paths) {
    std::unique_lock lock(mu_);
    uncopied_ = paths;
    publishAndWaitLocked(lock, kChangeWait);
}

std::optional<std::uint64_t> StatusRecorder::uncopied() {
    std::lock_guard lock(mu_);
    return uncopied_;
}

void StatusRecorder::setLastPass(double seconds) {
    std::unique_lock lock(mu_);
    lastPass_ = seconds;
    publishAndWaitLocked(lock, kChangeWait);
}

void StatusRecorder::setJournal(const JournalRecord& record) {
    std::unique_lock lock(mu_);
    journal_ = record;
    publishAndWaitLocked(lock, kChangeWait);
}

void StatusRecorder::setPass(int pass, int passes) {
    std::unique_lock lock(mu_);
    pass_ = pass;
    passes_ = passes;
    publishAndWaitLocked(lock, kChangeWait);
}

void StatusRecorder::setCompression(std::string compression) {
    std::unique_lock lock(mu_);
    compression_ = std::move(compression);
    publishAndWaitLocked(lock, kChangeWait);
}

void StatusRecorder::copied(double transmittedKiB) {
    std::lock_guard lock(mu_);
    // Once any nonzero reading arrives the bar counts as drawn and stays so; only a positive
    // reading updates the transmitted amount and the rate.
    barDrawn_ = barDrawn_ || transmittedKiB != 0;
    if (transmittedKiB > 0) {
        transmitted_ = transmittedKiB;
        throughput_.reading(steadyNow(), transmittedKiB, gFsSize.load());
    }
    publishIfDueLocked();
}

void StatusRecorder::tick() {
    std::lock_guard lock(mu_);
    publishIfDueLocked();
}

void StatusRecorder::copySucceeded() {
    std::unique_lock lock(mu_);
    // From now on progress is recorded as 100, whatever the last bar reading was.
    copySucceeded_ = true;
    publishAndWaitLocked(lock, kChangeWait);
}

// Neither markFailed nor setExitCode publishes; both only shape the state finish records.
void StatusRecorder::markFailed() {
    std::lock_guard lock(mu_);
    failed_ = true;
}

void StatusRecorder::setExitCode(int code) {
    std::lock_guard lock(mu_);
    exitCode_ = code;
}

void StatusRecorder::finish() {
    {
        std::unique_lock lock(mu_);
        if (active_) {
            const logging::LastMessages said = logging::lastConsoleMessages();
            std::string message = said.line;
            // Nonzero exit with rsync stopped gives stopped, any other nonzero exit or markFailed
            // gives failed, and exit 0 without markFailed gives success even when gStoppedRsync is
            // set.
            if (exitCode_ != 0 && gStoppedRsync.load()) {
                finalState_ = "stopped";
            } else if (exitCode_ != 0 || failed_) {
                finalState_ = "failed";
                // The error explains a failure better than the clean-up's
                // closing lines that follow it.
                if (!said.error.empty()) {
                    message = said.error;
                }
            } else {
                finalState_ = "success";
                // Only a success moves the stage to done; a failed or stopped run keeps the stage
                // it was in.
                stage_ = RunStage::done;
            }
            finalMessage_ = publicMessage(message);
            // Published while still active, because publishAndWaitLocked does nothing once active_
            // is false.
            publishAndWaitLocked(lock, kFinalWait);
            active_ = false;
        }
    }
    // Called outside mu_, since stopWriter waits on the writer, which needs mu_ to finish.
    stopWriter();
}

void StatusRecorder::logReady() {
    std::lock_guard lock(mu_);
    for (auto* health : {&statusHealth_, &metricsHealth_}) {
        if (health->unlogged) {
            // exchange clears the stored message, so each one is logged at most once.
            logging::logError("%s", *std::exchange(health->unlogged, std::nullopt));
        }
    }
}

StatusFields StatusRecorder::fields() {
    std::lock_guard lock(mu_);
    return fieldsLocked();
}

void StatusRecorder::reset() {
    {
        std::lock_guard lock(mu_);
        active_ = false;
        // Clearing active_ and the queued snapshot first lets the writer end without writing it.
        pending_.reset();
    }
    stopWriter();
    std::lock_guard lock(mu_);
    // Cleared only after the writer stopped or was detached; epoch_, published_ and written_ keep
    // counting across resets.
    directory_.clear();
    path_.clear();
    metricsPath_.reset();
    kind_.reset();
    mode_.reset();
    stage_ = RunStage::precheck;
    copyStarted_ = false;
    barDrawn_ = false;
    copySucceeded_ = false;
    pass_.reset();
    passes_.reset();
    compression_.reset();
    transmitted_.reset();
    throughput_.reset();
    failed_ = false;
    exitCode_ = 0;
    finalState_.reset();
    finalMessage_.reset();
    lastPublish_ = {};
    stalled_ = false;
    statusHealth_ = {};
    metricsHealth_ = {};
    verifyBegan_.reset();
    verify_.reset();
    downtime_.reset();
    preScriptFailure_.reset();
    cutover_.reset();
    uncopied_.reset();
    lastPass_.reset();
    journal_.reset();
}

StatusFields StatusRecorder::fieldsLocked() const {
    StatusFields f;
    f.pid = static_cast<long long>(::getpid());
    f.version = clientVersion;
    f.kind = kind_;
    f.mode = mode_;
    f.stage = stageName(stage_);
    // Reads "running" until finish sets a final state; exit code and message appear only then.
    f.state = finalState_.value_or("running");
    if (finalState_) {
        f.exitCode = exitCode_;
        f.message = finalMessage_;
    }
    // Copy members appear only once the sync stage has been entered.
    if (copyStarted_) {
        f.pass = pass_;
        f.passes = passes_;
        f.compression = compression_;
        if (transmitted_) {
            f.transmittedKiB = whole(*transmitted_);
        }
        // Without the source's size there is no bar, so no per cent either.
        if (const double total = gFsSize.load(); total != 0) {
            f.totalKiB = whole(total);
            // The bar's per cent is used only once a nonzero reading has arrived and the source
            // size is known.
            if (barDrawn_) {
                f.progress = gLastProgress.load();
            }
        }
        if (copySucceeded_) {
            f.progress = 100;
        }
        // Rate and time left describe a copy in progress only.
        if (stage_ == RunStage::sync && !finalState_) {
            if (auto rate = throughput_.rateKiBps()) {
                // A negative rate is clamped to 0 and one decimal kept: 12.34 gives 12.3.
                f.rateKiBps = oneDecimal(std::max(*rate, 0.0));
            }
            if (auto left = throughput_.secondsLeft(gFsSize.load())) {
                // Seconds left are rounded to whole seconds: 12.6 gives 13.
                f.etaSeconds = std::round(*left);
            }
        }
    }
    f.startedAt = rfc3339(startedAt_);
    f.updatedAt = rfc3339(std::chrono::system_clock::now());
    if (verify_) {
        f.verify = verify_->verdict;
        f.verifyDifferences = verify_->differences;
        f.verifyFiles = verify_->files;
        f.verifySeconds = oneDecimal(verify_->seconds);
    }
    if (downtime_) {
        f.downtimeSeconds = oneDecimal(*downtime_);
    }
    if (preScriptFailure_) {
        f.preScriptStatus = *preScriptFailure_;
    }
    if (cutover_) {
        f.cutoverSeconds = oneDecimal(*cutover_);
    }
    if (uncopied_) {
        f.uncopiedPaths = static_cast<double>(*uncopied_);
    }
    if (lastPass_) {
        f.lastPassSeconds = oneDecimal(*lastPass_);
    }
    if (journal_) {
        f.journal = journal_->used ? "used" : "not used";
        if (journal_->paths) {
            f.journalPaths = static_cast<double>(*journal_->paths);
        }
        f.journalReason = journal_->reason;
    }
    return f;
}

}  // namespace lumaport::record
