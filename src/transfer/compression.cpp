#include "transfer/compression.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "config/compress.h"
#include "config/state.h"
#include "config/tree.h"
#include "logging/log.h"
#include "process/command.h"
#include "process/state.h"
#include "record/state.h"
#include "transfer/rsync_io.h"
#include "transfer/transfer.h"

namespace lumaport::transfer {

using config::gClientConfig;
using logging::logInfo;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSampleStep = std::chrono::milliseconds(200);

enum class Verdict { wait, leave, kill };

// Without a single count after this long, the running rsync cannot be
// measured (no /proc/<pid>/io, or it runs under another name): the pass
// goes back to compression and a partial file rather than copying on plain.
constexpr auto kBlindLimit = std::chrono::seconds(3);

// Samples the running rsync in a task of its own while the transfer task
// waits for it. Once data flows, `judge` gets the trailing window after
// every sample, until it gives a verdict: leave the rsync running, or end it.
// A window that cannot be measured, or a fault in the task, ends the watch
// with a fall-back instead; `endOnFallBack` says whether the rsync must then
// be ended, which only the runner's own child can be.
class WindowWatch {
public:
    using Judge = std::function<Verdict(const IoWindow&)>;
    WindowWatch(Judge judge, bool endOnFallBack)
        : judge_(std::move(judge)), endOnFallBack_(endOnFallBack), task_([this] { run(); }) {}
    ~WindowWatch() { stop(); }
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (task_.joinable()) {
            task_.join();
        }
    }
    // Only after stop().
    bool judged() const { return judged_; }
    bool killed() const { return killed_; }
    // The measurement gave up: the pass falls back to compression.
    bool gaveUp() const { return gaveUp_; }
    std::string why() const { return why_.empty() ? "the measurement failed" : why_; }
    // The last window the judge saw.
    std::optional<IoWindow> last() const { return last_; }

private:
    struct Sample {
        Clock::time_point at;
        IoCount count;
    };

    // A fault here must not end the program: the transfer task goes on
    // without the measurement.
    void run() noexcept {
        try {
            watch();
        } catch (const std::exception& fault) {
            giveUp("the measurement failed: ", fault.what());
        } catch (...) {
            giveUp("the measurement failed");
        }
    }

    void giveUp(const char* why, const char* detail = "") noexcept {
        gaveUp_ = true;
        try {
            why_ = std::string(why) + detail;
            logging::logError("Compression: %s.", why_);
        } catch (...) {
            // Without memory for the text the fall-back still holds.
        }
        killed_ = endOnFallBack_ && endRunningRsync();
    }

    void watch() {
        RsyncIoProbe probe;
        std::optional<Clock::time_point> opened;
        std::deque<Sample> samples;
        Clock::duration blind{};
        std::unique_lock lock(mu_);
        while (!wake_.wait_for(lock, kSampleStep, [this] { return stopping_; })) {
            const Sample now{Clock::now(), probe.sample()};
            if (!probe.measured()) {
                // Counted only while an rsync runs: a retry's pause is no
                // sign that it cannot be measured.
                blind += runningRsync() != 0 ? kSampleStep : Clock::duration::zero();
                if (blind >= kBlindLimit) {
                    lock.unlock();
                    giveUp("rsync could not be measured");
                    return;
                }
                continue;
            }
            if (!opened) {
                if (now.count.read + now.count.written < kStartBytes) {
                    continue;
                }
                opened = now.at;
            }
            samples.push_back(now);
            while (samples.size() > 2 && now.at - samples[1].at >= kMaxWindow) {
                samples.pop_front();
            }
            const Sample& first = samples.front();
            last_ = IoWindow{std::chrono::duration<double>(now.at - first.at).count(),
                             std::chrono::duration<double>(now.at - *opened).count(), now.count.read - first.count.read,
                             now.count.written - first.count.written};
            const Verdict verdict = judge_(*last_);
            if (verdict != Verdict::wait) {
                judged_ = true;
                lock.unlock();
                killed_ = verdict == Verdict::kill && endRunningRsync();
                return;
            }
        }
    }

    Judge judge_;
    bool endOnFallBack_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool judged_ = false;
    bool killed_ = false;
    bool gaveUp_ = false;
    std::string why_;
    std::optional<IoWindow> last_;
    std::thread task_;
};

std::string mibPerSecond(double bytesPerSecond) {
    const double mib = bytesPerSecond / (1024.0 * 1024.0);
    char buf[32];
    std::snprintf(buf, sizeof buf, mib >= 10 ? "%.0f MiB/s" : "%.1f MiB/s", mib);
    return buf;
}

// Kept in client.json with the run's other transfer state, so the rest of
// the passes and a resumed transfer copy the same way.
void choose(bool compress, const std::string& because) {
    gClientConfig.set(config::kCompressChoiceKey, compress ? "on" : "off");
    record::status().setCompression(compress ? "on" : "off");
    logInfo("Compression: chose %s (%s).", std::string(compress ? "on" : "off"), because);
}

void chooseMeasured(bool compress, double compressed, double plain) {
    choose(compress, "compressed " + mibPerSecond(compressed) + ", plain " + mibPerSecond(plain));
}

void chooseUnmeasured() { choose(true, "the copy ended before it could be measured"); }

std::vector<std::string> withFlags(std::vector<std::string> args, bool compress) {
    args.front() = compress ? kCompressedFlags : kPlainFlags;
    return args;
}

bool passSucceeded(const process::ExecResult& r) { return r.exitCode == 0 || r.exitCode == 23 || r.exitCode == 24; }

// A window's rsync that the watch ended: a stop request ends it with the
// runner's own code instead, and one that finished as it was killed counts
// as finished.
bool endedByWatch(const WindowWatch& watch, const process::ExecResult& r) {
    return watch.killed() && r.exitCode != kStoppedCode && !passSucceeded(r);
}

// The pass as the choice made leaves it: compressed or not, with a partial
// file and every option of the settings.
Result<bool> passAsChosen() { return execRsync(rsyncArgs()); }

// The plain window runs first and without a partial file: the compressed
// window after it would otherwise start on a file whose first part the
// target already holds, which rsync reads as matches at disk speed. Plain,
// the copy moves as fast as the link (or the disk) lets it, whatever the
// data; compressed, its pace depends on the data, so that window goes on
// while the data is incompressible and compression keeps up.
//
// With --checksum rsync reads every file once more to compare it, and those
// reads would pass for data on its way: both windows run without it, and
// the pass then runs again with it, as chosen.
Result<bool> measuredPass() {
    record::status().setCompression("measuring");
    logInfo("Compression: measuring the copy with and without compression.");
    const std::vector<std::string> args = rsyncArgs();
    const bool checksum = std::find(args.begin(), args.end(), "--checksum") != args.end();
    std::vector<std::string> measured = args;
    std::erase(measured, std::string("--checksum"));

    std::vector<std::string> plainArgs = withFlags(measured, false);
    std::erase(plainArgs, std::string("--partial"));
    WindowWatch plain([](const IoWindow& w) { return judgePlain(w) ? Verdict::kill : Verdict::wait; }, true);
    const process::ExecResult r1 = runWithRetries(plainArgs);
    plain.stop();
    if (plain.gaveUp() && endedByWatch(plain, r1)) {
        choose(true, plain.why());
        return passAsChosen();
    }
    if (!endedByWatch(plain, r1)) {
        if (!passSucceeded(r1)) {
            return passOutcome(r1);
        }
        if (!plain.gaveUp()) {
            chooseUnmeasured();
        } else {
            choose(true, plain.why());
        }
        return checksum ? passAsChosen() : passOutcome(r1);
    }
    const double plainRate = plain.last()->writtenPerSecond();

    WindowWatch compressed(
        [plainRate, checksum](const IoWindow& w) {
            const std::optional<bool> keep = judgeCompressed(w, plainRate);
            if (!keep) {
                return Verdict::wait;
            }
            chooseMeasured(*keep, w.readPerSecond(), plainRate);
            return *keep && !checksum ? Verdict::leave : Verdict::kill;
        },
        checksum);
    const process::ExecResult r2 = runWithRetries(withFlags(measured, true));
    compressed.stop();
    if (compressed.gaveUp() && (endedByWatch(compressed, r2) || passSucceeded(r2))) {
        choose(true, compressed.why());
        return checksum ? passAsChosen() : passOutcome(r2);
    }
    if (endedByWatch(compressed, r2)) {
        return passAsChosen();
    }
    if (!compressed.judged() && passSucceeded(r2)) {
        const std::optional<IoWindow> w = compressed.last();
        if (w && w->seconds >= std::chrono::duration<double>(kShortestFigure).count()) {
            chooseMeasured(keepCompression(w->readPerSecond(), plainRate), w->readPerSecond(), plainRate);
        } else {
            chooseUnmeasured();
        }
    }
    return checksum && passSucceeded(r2) ? passAsChosen() : passOutcome(r2);
}

std::optional<bool> compressionNow() {
    return gClientConfig.read([](const config::Tree& t) -> std::optional<bool> {
        switch (config::readCompress(t)) {
            case config::Compress::on:
                return true;
            case config::Compress::off:
                return false;
            case config::Compress::choose:
                return config::readCompressChoice(t);
        }
        return true;
    });
}

}  // namespace

std::string compressionFlags() { return compressionNow().value_or(true) ? kCompressedFlags : kPlainFlags; }

bool keepCompression(double compressedBytesPerSecond, double plainBytesPerSecond) {
    return plainBytesPerSecond <= kPlainMargin * compressedBytesPerSecond;
}

namespace {

bool windowComplete(const IoWindow& w, std::uint64_t bytes) {
    const double shortest = std::chrono::duration<double>(kMinWindow).count();
    const double longest = std::chrono::duration<double>(kMaxWindow).count() - 0.05;
    return w.seconds >= shortest && (bytes >= kEnoughBytes || w.seconds >= longest);
}

}  // namespace

bool judgePlain(const IoWindow& w) { return windowComplete(w, w.written); }

std::optional<bool> judgeCompressed(const IoWindow& w, double plainBytesPerSecond) {
    if (!windowComplete(w, w.read)) {
        return std::nullopt;
    }
    const bool keep = keepCompression(w.readPerSecond(), plainBytesPerSecond);
    // A stalled window (nothing written) tells nothing of the data.
    const bool compressible =
        w.written > 0 && static_cast<double>(w.read) >= kCompressible * static_cast<double>(w.written);
    const double longest = std::chrono::duration<double>(kLongestCompressedWindow).count();
    if (!keep || compressible || w.sinceOpen >= longest) {
        return keep;
    }
    return std::nullopt;
}

RsyncTools parseRsyncVersion(std::string_view text) {
    RsyncTools tools{"unknown", "zlib only"};
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // "rsync  version 3.2.7  protocol version 31"
    if (!lines.empty()) {
        const std::string_view first = lines.front();
        const std::size_t at = first.find("version ");
        const std::size_t begin = at == std::string_view::npos ? at : first.find_first_not_of(' ', at + 8);
        if (begin != std::string_view::npos) {
            tools.version = std::string(first.substr(begin, first.find(' ', begin) - begin));
        }
    }
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].starts_with("Compress list:")) {
            tools.compression = trimSpace(lines[i + 1]);
        }
    }
    if (tools.version == "unknown") {
        tools.compression = "unknown";
    }
    return tools;
}

void beginCompression() {
    // Straight to the program, not through the replaceable runner: the
    // query only informs the log, and the runner's stand-ins in tests
    // record the hook scripts in order.
    const process::ExecResult r = process::executeDefault("rsync", {"--version"}, process::Verbosity::quiet);
    const RsyncTools tools = parseRsyncVersion(r.exitCode == 0 ? r.out : "");
    logInfo("Local rsync: version %s, compression: %s.", tools.version, tools.compression);

    // Without the setting, status.json stays as it always was.
    const bool set = gClientConfig.read([](const config::Tree& t) {
        const config::Tree* value = config::lookup(t, config::kCompressKey);
        return value != nullptr && !value->is_null();
    });
    if (const std::optional<bool> now = compressionNow(); set && now) {
        record::status().setCompression(*now ? "on" : "off");
    }
}

Result<bool> execCopyPass() {
    const bool measure = gClientConfig.read([](const config::Tree& t) {
        return config::readCompress(t) == config::Compress::choose && !config::readCompressChoice(t);
    });
    return measure ? measuredPass() : execRsync(rsyncArgs());
}

}  // namespace lumaport::transfer
