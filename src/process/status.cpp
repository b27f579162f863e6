/*
 * Builds and writes status.json for one run. StatusRecorder keeps the run's fields under mu_; most
 * setters change a field and rewrite the file through writeLocked, which encodes the snapshot from
 * fieldsLocked with encodeStatus and replaces the file. begin must come first: it sets active_ and
 * the path, writes once, and starts a heartbeat thread that rewrites the file whenever two seconds
 * pass without a write. finish writes the final state, clears active_ and joins the heartbeat;
 * while active_ is false writeLocked does nothing, so calls before begin or after finish change
 * only memory. The free helpers derive Kind from the launch config, strip the parser's echo from
 * messages and format UTC times.
 */
#include "process/status.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/format.h"
#include "base/units.h"
#include "config/files.h"
#include "config/json_encode.h"
#include "config/state.h"
#include "logging/console.h"
#include "logging/log.h"

namespace lumaport::process {

namespace {

// Often enough for a script polling every few seconds; rare enough that a
// loaded disk does not notice.
constexpr auto kHeartbeat = std::chrono::seconds(2);
// copied logs throughput at most once per interval, measured from lastThroughputLog_;
// setStage(sync) sets that to the copy's start, so the first line comes a minute into the copy.
constexpr auto kThroughputLogEvery = std::chrono::minutes(1);

// The return after the switch is reached only by a value outside the enumerators, such as a cast
// integer, and reads as precheck.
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
    return "precheck";
}

// Drops the fraction toward zero, so 1023.9 KiB is written as 1023.
double whole(double value) { return std::trunc(value); }

// The member at the end of `keys`, or nullptr; the launch file is not
// validated yet, so any member may be missing or of another type.
const config::Tree* memberOf(const config::Tree& root, std::initializer_list<const char*> keys) {
    const config::Tree* node = &root;
    for (const char* key : keys) {
        // The object check comes before contains and operator[]: for {"Client":{"Net":7}} the walk
        // reaches 7, and the "Mode" step gives nullptr instead of indexing a number.
        if (!node->is_object() || !node->contains(key)) {
            return nullptr;
        }
        node = &(*node)[key];
    }
    return node;
}

// One decimal is enough for a rate, and keeps the file short.
double oneDecimal(double value) { return std::round(value * 10) / 10; }

// Leaves the member out when the optional is empty; every value, ints included, is written as a
// double through config::number.
template <class T>
void putIf(config::Tree& tree, const char* key, const std::optional<T>& value) {
    if (value) {
        tree[key] = config::number(static_cast<double>(*value));
    }
}

}  // namespace

std::string encodeStatus(const StatusFields& f) {
    // Pid, Version, Stage, State, StartedAt and UpdatedAt are always written; every other member
    // only when its field has a value.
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
    // to_time_t and gmtime_r give whole seconds in UTC, so no fraction of a second is written;
    // gmtime_r keeps no shared buffer, which matters because the heartbeat thread and other tasks
    // format times at once. The 20-character result fits the 32-byte buffer.
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<std::string> migrationKind(const config::Tree& launchConfig) {
    const config::Tree* mode = memberOf(launchConfig, {"Client", "Net", "Mode"});
    if (mode == nullptr || !mode->is_number()) {
        return std::nullopt;
    }
    const double m = mode->get<double>();
    // Comparisons are exact, so a Mode such as 2.5 or 5 falls through to nullopt below.
    if (m == 0 || m == 2 || m == 3 || m == 4) {
        return "migrate";
    }
    if (m != 1) {
        return std::nullopt;
    }
    const config::Tree* stage = memberOf(launchConfig, {"Migrate", "Stage"});
    if (stage == nullptr || !stage->is_string()) {
        return std::nullopt;
    }
    // The Kind is the step after the recorded stage: empty gives stage1, "stage1" gives stage2,
    // "stage2" gives stage3; "stage3" or any other text gives nullopt.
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

std::string publicMessage(const std::string& message) {
    // Keeps the text before the first marker: "Parse failed; last read: 'x'" becomes "Parse
    // failed"; a message without the marker comes back unchanged.
    const auto echo = message.find("; last read: ");
    return echo == std::string::npos ? message : message.substr(0, echo);
}

void StatusRecorder::beginMigration(const std::string& directory, const config::Tree& launchConfig) {
    // Mode and Kind are found independently: Mode 1 with no Migrate.Stage records Mode 1 and no
    // Kind.
    const config::Tree* mode = memberOf(launchConfig, {"Client", "Net", "Mode"});
    begin(directory, migrationKind(launchConfig),
          mode != nullptr && mode->is_number() ? std::optional(mode->get<double>()) : std::nullopt);
}

void StatusRecorder::beginClean(const std::string& directory) { begin(directory, "clean", std::nullopt); }

void StatusRecorder::begin(const std::string& directory, std::optional<std::string> kind, std::optional<double> mode) {
    {
        std::lock_guard lock(mu_);
        active_ = true;
        path_ = directory + "/" + kStatusFile;
        kind_ = std::move(kind);
        mode_ = mode;
        startedAt_ = std::chrono::system_clock::now();
        // The first write happens here, before the heartbeat exists, so the file shows precheck
        // and running at once.
        writeLocked();
    }
    std::lock_guard lock(heartbeatMu_);
    // Assigning to a joinable std::thread would call std::terminate, so a second begin without
    // finish keeps the thread already running.
    if (!heartbeat_.joinable()) {
        heartbeat_ = std::thread([this] { beat(); });
    }
}

// Keeps UpdatedAt fresh while the run waits on a slow call, a pause or a
// script, none of which writes the file itself.
void StatusRecorder::beat() {
    // Each wait ends two seconds after the latest write by anyone, and the time check after waking
    // skips spurious wakes and wakes that follow a newer write: writes at 0 s and 1.5 s make the
    // wake at 2 s find only 0.5 s passed, and the next wait runs to 3.5 s. The loop ends once
    // finishRecording or reset clears active_.
    std::unique_lock lock(mu_);
    while (active_) {
        stopBeat_.wait_until(lock, lastWrite_ + kHeartbeat);
        if (active_ && Clock::now() - lastWrite_ >= kHeartbeat) {
            writeLocked();
        }
    }
}

void StatusRecorder::stopHeartbeat() {
    // Callers clear active_ before this; the join takes place with mu_ free because beat needs mu_
    // to leave its wait and see that.
    stopBeat_.notify_all();
    std::lock_guard lock(heartbeatMu_);
    if (heartbeat_.joinable()) {
        heartbeat_.join();
    }
}

void StatusRecorder::setStage(RunStage stage) {
    std::lock_guard lock(mu_);
    stage_ = stage;
    // Only the first switch to sync starts the copy clock, so later sync stages keep it;
    // copyStarted_ also keeps Pass, Passes, Compression and progress out of the file until the
    // copy stage is reached, even if setPass came earlier.
    if (stage == RunStage::sync && !copyStarted_) {
        copyStarted_ = true;
        copyBegan_ = Clock::now();
        lastThroughputLog_ = copyBegan_;
    }
    // Each entry into verify restarts the verification clock.
    if (stage == RunStage::verify) {
        verifyBegan_ = Clock::now();
    }
    writeLocked();
}

std::optional<StatusRecorder::Clock::time_point> StatusRecorder::verifyBegan() {
    std::lock_guard lock(mu_);
    return verifyBegan_;
}

void StatusRecorder::setVerify(const VerifyRecord& record) {
    std::lock_guard lock(mu_);
    verify_ = record;
    writeLocked();
}

void StatusRecorder::setDowntime(double seconds) {
    std::lock_guard lock(mu_);
    downtime_ = seconds;
    writeLocked();
}

void StatusRecorder::setLastPass(double seconds) {
    std::lock_guard lock(mu_);
    lastPass_ = seconds;
    writeLocked();
}

void StatusRecorder::setJournal(const JournalRecord& record) {
    std::lock_guard lock(mu_);
    journal_ = record;
    writeLocked();
}

void StatusRecorder::setPass(int pass, int passes) {
    std::lock_guard lock(mu_);
    pass_ = pass;
    passes_ = passes;
    writeLocked();
}

void StatusRecorder::setCompression(std::string compression) {
    std::lock_guard lock(mu_);
    compression_ = std::move(compression);
    writeLocked();
}

void StatusRecorder::copied(double transmittedKiB) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // Any nonzero reading marks the bar as drawn, but only a positive one moves the total and the
    // meter.
    barDrawn_ = barDrawn_ || transmittedKiB != 0;
    if (transmittedKiB > 0) {
        transmitted_ = transmittedKiB;
        meter_.add(now, transmittedKiB);
        if (now - lastThroughputLog_ >= kThroughputLogEvery) {
            lastThroughputLog_ = now;
            logThroughputLocked(transmittedKiB);
        }
    }
    // With readings every 0.5 s after a write at 0 s, the next write comes at 2 s, not on every
    // reading.
    if (now - lastWrite_ >= kHeartbeat) {
        writeLocked();
    }
}

void StatusRecorder::tick() {
    std::lock_guard lock(mu_);
    if (Clock::now() - lastWrite_ >= kHeartbeat) {
        writeLocked();
    }
}

void StatusRecorder::copySucceeded() {
    std::lock_guard lock(mu_);
    copySucceeded_ = true;
    writeLocked();
}

// No write: failed_ matters only to finishRecording, which turns a run ending with status 0 into
// "failed". setExitCode below likewise waits for it.
void StatusRecorder::markFailed() {
    std::lock_guard lock(mu_);
    failed_ = true;
}

void StatusRecorder::setExitCode(int code) {
    std::lock_guard lock(mu_);
    exitCode_ = code;
}

void StatusRecorder::finish() {
    // Recording ends before the join, so the heartbeat wakes to active_ false and cannot rewrite
    // the file after the final state.
    finishRecording();
    stopHeartbeat();
}

void StatusRecorder::logReady() {
    std::lock_guard lock(mu_);
    if (unloggedFailure_) {
        // The exchange empties the held failure, so it is logged once.
        logging::logError("%s", *std::exchange(unloggedFailure_, std::nullopt));
    }
}

void StatusRecorder::finishRecording() {
    std::lock_guard lock(mu_);
    // A second call returns here, so the final state is written once.
    if (!active_) {
        return;
    }
    const logging::LastMessages said = logging::lastConsoleMessages();
    std::string message = said.line;
    // "stopped" needs both a nonzero exit and gStoppedRsync; otherwise a nonzero exit or
    // markFailed gives "failed", even with ExitCode 0, and only the remaining case is "success"
    // with Stage done.
    if (exitCode_ != 0 && gStoppedRsync.load()) {
        finalState_ = "stopped";
    } else if (exitCode_ != 0 || failed_) {
        finalState_ = "failed";
        // The error explains a failure better than the clean-up's closing
        // lines that follow it.
        if (!said.error.empty()) {
            message = said.error;
        }
    } else {
        finalState_ = "success";
        stage_ = RunStage::done;
    }
    finalMessage_ = publicMessage(message);
    writeLocked();
    // Cleared only after the write, since writeLocked skips while inactive.
    active_ = false;
}

void StatusRecorder::holdNotice(std::string notice) {
    std::lock_guard lock(mu_);
    notice_ = std::move(notice);
}

std::optional<std::string> StatusRecorder::takeNotice() {
    std::lock_guard lock(mu_);
    // The exchange leaves it empty, so a second take gives nullopt; takeLines below works the same
    // way.
    return std::exchange(notice_, std::nullopt);
}

void StatusRecorder::holdLine(HeldLine line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
}

std::vector<HeldLine> StatusRecorder::takeLines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
}

StatusFields StatusRecorder::fields() {
    std::lock_guard lock(mu_);
    return fieldsLocked();
}

void StatusRecorder::reset() {
    {
        std::lock_guard lock(mu_);
        active_ = false;
    }
    stopHeartbeat();
    std::lock_guard lock(mu_);
    path_.clear();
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
    meter_.reset();
    failed_ = false;
    exitCode_ = 0;
    finalState_.reset();
    finalMessage_.reset();
    lastWrite_ = {};
    writeFailing_ = false;
    unloggedFailure_.reset();
    notice_.reset();
    verifyBegan_.reset();
    verify_.reset();
    downtime_.reset();
    lastPass_.reset();
    journal_.reset();
    lines_.clear();
}

StatusFields StatusRecorder::fieldsLocked() const {
    StatusFields f;
    f.pid = static_cast<long long>(::getpid());
    f.version = clientVersion;
    f.kind = kind_;
    f.mode = mode_;
    f.stage = stageName(stage_);
    // ExitCode and Message appear only once a final state exists; until then State reads
    // "running".
    f.state = finalState_.value_or("running");
    if (finalState_) {
        f.exitCode = exitCode_;
        f.message = finalMessage_;
    }
    if (copyStarted_) {
        f.pass = pass_;
        f.passes = passes_;
        f.compression = compression_;
        if (transmitted_) {
            f.transmittedKiB = whole(*transmitted_);
        }
        // Without the source's size there is no bar, so no per cent either.
        if (const double total = gFsSize.load(); total != 0) {
            // Total and progress need a nonzero source size; progress comes from gLastProgress
            // only once a reading drew the bar.
            f.totalKiB = whole(total);
            if (barDrawn_) {
                f.progress = gLastProgress.load();
            }
        }
        if (copySucceeded_) {
            // A finished copy shows 100 even when the source size is zero and no bar was drawn.
            f.progress = 100;
        }
        // Rate and time left describe a copy in progress only.
        if (stage_ == RunStage::sync && !finalState_) {
            if (auto rate = meter_.perSecond()) {
                // A negative rate is written as 0, rounded to one decimal: 1234.56 becomes 1234.6.
                f.rateKiBps = oneDecimal(std::max(*rate, 0.0));
            }
            if (auto left = meter_.secondsLeft(gFsSize.load())) {
                f.etaSeconds = std::round(*left);
            }
        }
    }
    f.startedAt = rfc3339(startedAt_);
    // UpdatedAt is the moment of encoding, which is what lets a reader see the heartbeat.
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

void StatusRecorder::writeLocked() {
    if (!active_) {
        return;
    }
    // Set even when the write fails, so a failing file is retried at the heartbeat, not on every
    // call.
    lastWrite_ = Clock::now();
    // Only the final state must survive a crash of the machine; the
    // heartbeats are replaced seconds later anyway.
    const auto flush = finalState_ ? config::Flush::yes : config::Flush::no;
    // replaceFile gives an error holding errno in err, or nothing on success.
    const auto failed = config::replaceFile(path_, ".status.json.tmp", encodeStatus(fieldsLocked()), 0644, flush);
    // Logged when writing starts to fail, not on every heartbeat after; a
    // failure before the log is open waits for it.
    if (failed && !writeFailing_) {
        const std::string line =
            formatMessage("Write file[%s] failed: %s.", Args{path_, std::string(std::strerror(failed->err))});
        if (logging::logOpen()) {
            logging::logError("%s", line);
        } else if (!unloggedFailure_) {
            unloggedFailure_ = line;
        }
    }
    writeFailing_ = failed.has_value();
}

void StatusRecorder::logThroughputLocked(double transmittedKiB) {
    const std::optional<double> rate = meter_.perSecond();
    // The sizes are kept in KiB and humanSize is given bytes; a missing rate shows as 0.
    const std::string done = humanSize(transmittedKiB * 1024);
    const std::string total = humanSize(gFsSize.load() * 1024);
    const std::string pace = humanSize(std::max(rate.value_or(0), 0.0) * 1024);
    // Without an estimate from the meter the line says the time left is unknown.
    if (auto left = meter_.secondsLeft(gFsSize.load())) {
        const auto duration = std::chrono::duration_cast<logging::Duration>(std::chrono::duration<double>(*left));
        logging::logInfo("Transmitted %s of %s, %s/s, about %s left", done, total, pace,
                         logging::formatDuration(duration));
    } else {
        logging::logInfo("Transmitted %s of %s, %s/s, time left unknown", done, total, pace);
    }
}

StatusRecorder& status() {
    // Never destroyed: the clean-up may end the process from any task.
    static auto* recorder = new StatusRecorder();
    return *recorder;
}

}  // namespace lumaport::process
