// The log and the console of a test as text. The program's own lines carry a
// time stamp (and, on the console, a colour); each view below drops them so
// that assertions read like the lines a user sees. One capture, several
// views: each suite reads the form its assertions are written in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "files.h"
#include "logging/console.h"
#include "logging/log.h"

namespace lumaport::testsupport {

// A log line starts with its time stamp and level, "[2019-03-07
// 14:05:09][INFO]  ", the level padded to one width. These read a log file.

struct LogLine {
    bool stamped = false;
    std::string level;    // "ERROR", "INFO" or "DEBUG" when stamped
    std::string message;  // after the padding; the whole line when not stamped
};
LogLine splitLogLine(const std::string& line);

// The whole log with each line as "[INFO] message".
std::string logText(const std::filesystem::path& log);
// Lines as "INFO: message".
std::vector<std::string> logLevelLines(const std::filesystem::path& log);
// Lines without the time stamp only: "[INFO]  message".
std::vector<std::string> logBareLines(const std::filesystem::path& log);
// Entries as "INFO message"; a line without a stamp continues the entry
// before it (multi-line messages).
std::vector<std::string> logEntries(const std::filesystem::path& log);

// The program's log, opened for one test in a directory of its own at the
// given level; both are put back afterwards.
class LogCapture {
public:
    explicit LogCapture(int level = 3) : saved_(logging::gLogLevel.load()) {
        EXPECT_FALSE(logging::openLog(file()).has_value());
        logging::gLogLevel = level;
    }
    ~LogCapture() {
        logging::closeLog();
        logging::gLogLevel = saved_;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string file() const { return dir_.file("log"); }
    std::string text() const { return logText(file()); }
    std::vector<std::string> lines() const { return logLevelLines(file()); }
    std::vector<std::string> bareLines() const { return logBareLines(file()); }
    std::vector<std::string> entries() const { return logEntries(file()); }

private:
    TempDir dir_;
    int saved_;
};

// The console, captured for the capture's lifetime. Safe to write from
// several threads.
class ConsoleCapture {
public:
    ConsoleCapture() {
        logging::setConsoleWriter([this](const std::string& text) {
            std::lock_guard lock(mu_);
            writes_.push_back(text);
        });
    }
    ~ConsoleCapture() { logging::setConsoleWriter(nullptr); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    void clear() {
        std::lock_guard lock(mu_);
        writes_.clear();
    }

    // Everything written, as written.
    std::string raw() const;

    // Everything written, without colours and time stamps.
    std::string text() const;

    // One entry per write: "info: ", "stage: ", "warn: " or "error: " before
    // a time-stamped line (stamp and colour removed), "status: " before a
    // self-replacing status line, and the text as written otherwise.
    std::vector<std::string> lines() const;
    // The lines without the status lines and the empty lines.
    std::vector<std::string> messages() const;
    std::vector<std::string> statusLines() const;

    // The text split at line ends, time stamps removed; a coloured line
    // carries its kind in front ("error: ", "warn: ", "stage: ").
    std::vector<std::string> textLines() const;

private:
    static std::string plainWrite(std::string text);

    mutable std::mutex mu_;
    std::vector<std::string> writes_;
};

}  // namespace lumaport::testsupport
