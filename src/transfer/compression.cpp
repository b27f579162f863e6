#include "transfer/compression.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
#include "process/status.h"
#include "transfer/rsync_io.h"
#include "transfer/transfer.h"

namespace lumaport::transfer {

using config::gClientConfig;
using logging::logInfo;

namespace {

using Clock = std::chrono::steady_clock;

// The runner's code for a pass ended by a stop request.
constexpr int kStoppedCode = 99;
constexpr auto kSampleStep = std::chrono::milliseconds(200);
// The window opens once this much has moved: before it, rsync starts,
// connects and walks the first directories.
constexpr std::uint64_t kStartBytes = 64 * 1024;
// A window lasts at least kMinWindow and ends at kEnoughBytes or
// kMaxWindow: on a fast link the verdict is clear within a second, and the
// slower setting runs only as long as it must.
constexpr auto kMinWindow = std::chrono::milliseconds(1000);
constexpr auto kMaxWindow = std::chrono::milliseconds(2000);
constexpr std::uint64_t kEnoughBytes = 32ULL * 1024 * 1024;
// A pass that ends before its window closes still gives a figure from this
// much time.
constexpr auto kShortestFigure = std::chrono::milliseconds(400);

enum class Counter { read, written };

// Samples the running rsync in a task of its own while the transfer task
// waits for it; when the window closes, `atEnd` gets the bytes per second
// and says whether to end this rsync.
class WindowWatch {
public:
    WindowWatch(Counter counter, std::function<bool(double)> atEnd)
        : counter_(counter), atEnd_(std::move(atEnd)), task_([this] { run(); }) {}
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
    bool closed() const { return closed_; }
    bool killed() const { return killed_; }
    // The window's figure, or what the open window had seen for at least
    // kShortestFigure.
    std::optional<double> rate() const { return rate_; }

private:
    void run() {
        RsyncIoProbe probe;
        std::optional<std::pair<Clock::time_point, std::uint64_t>> opened;
        std::unique_lock lock(mu_);
        while (!wake_.wait_for(lock, kSampleStep, [this] { return stopping_; })) {
            const IoCount count = probe.sample();
            const std::uint64_t bytes = counter_ == Counter::read ? count.read : count.written;
            const Clock::time_point now = Clock::now();
            if (!opened) {
                if (bytes >= kStartBytes) {
                    opened.emplace(now, bytes);
                }
                continue;
            }
            const auto elapsed = now - opened->first;
            const std::uint64_t moved = bytes - opened->second;
            if (elapsed >= kShortestFigure) {
                rate_ = static_cast<double>(moved) / std::chrono::duration<double>(elapsed).count();
            }
            if (elapsed >= kMinWindow && (moved >= kEnoughBytes || elapsed >= kMaxWindow)) {
                closed_ = true;
                lock.unlock();
                killed_ = atEnd_(*rate_) && probe.killAll();
                return;
            }
        }
    }

    Counter counter_;
    std::function<bool(double)> atEnd_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool closed_ = false;
    bool killed_ = false;
    std::optional<double> rate_;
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
    process::status().setCompression(compress ? "on" : "off");
    logInfo("Compression: chose %s (%s).", std::string(compress ? "on" : "off"), because);
}

void chooseMeasured(double compressed, double plain) {
    choose(keepCompression(compressed, plain),
           "compressed " + mibPerSecond(compressed) + ", plain " + mibPerSecond(plain));
}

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

// The first window runs compressed without a partial file: the plain
// window after it would otherwise start on a file whose first part the
// target already holds, which rsync sends as matches at disk speed. The
// plain window is counted on the wire for the same reason.
Result<bool> measuredPass() {
    process::status().setCompression("measuring");
    logInfo("Compression: measuring the copy with and without compression.");
    const std::vector<std::string> args = rsyncArgs();

    std::vector<std::string> first = withFlags(args, true);
    std::erase(first, std::string("--partial"));
    WindowWatch compressed(Counter::read, [](double) { return true; });
    const process::ExecResult r1 = runWithRetries(first);
    compressed.stop();
    if (!endedByWatch(compressed, r1)) {
        if (passSucceeded(r1)) {
            choose(true, "the copy ended before it could be measured");
        }
        return passOutcome(r1);
    }
    const double compressedRate = *compressed.rate();

    WindowWatch plain(Counter::written, [compressedRate](double plainRate) {
        chooseMeasured(compressedRate, plainRate);
        return keepCompression(compressedRate, plainRate);
    });
    const process::ExecResult r2 = runWithRetries(withFlags(args, false));
    plain.stop();
    if (endedByWatch(plain, r2)) {
        return execRsync(withFlags(args, true));
    }
    if (!plain.closed() && passSucceeded(r2)) {
        if (auto plainRate = plain.rate()) {
            chooseMeasured(compressedRate, *plainRate);
        } else {
            choose(true, "the copy ended before it could be measured");
        }
    }
    return passOutcome(r2);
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
        process::status().setCompression(*now ? "on" : "off");
    }
}

Result<bool> execCopyPass() {
    const bool measure = gClientConfig.read([](const config::Tree& t) {
        return config::readCompress(t) == config::Compress::choose && !config::readCompressChoice(t);
    });
    return measure ? measuredPass() : execRsync(rsyncArgs());
}

}  // namespace lumaport::transfer
