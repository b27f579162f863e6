// The log and the console of a test as text. The program's own lines carry a
// time stamp (and, on the console, a colour); each view below drops them so
// that assertions read like the lines a user sees. One capture, several
// views: each suite reads the form its assertions are written in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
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

inline LogLine splitLogLine(const std::string& line) {
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])");
    for (const char* tag : {"[ERROR] ", "[INFO]  ", "[DEBUG] "}) {
        const std::string_view t(tag);
        if (line.size() >= 21 + t.size() && line.compare(21, t.size(), t) == 0 &&
            std::regex_search(line.substr(0, 21), stamp)) {
            const std::string level(t.substr(1, t.find(']') - 1));
            return {true, level, line.substr(21 + t.size())};
        }
    }
    return {false, "", line};
}

// The whole log with each line as "[INFO] message".
inline std::string logText(const std::filesystem::path& log) {
    std::string text;
    for (const auto& line : readLines(log)) {
        const LogLine l = splitLogLine(line);
        text += (l.stamped ? "[" + l.level + "] " + l.message : line) + "\n";
    }
    return text;
}

// Lines as "INFO: message".
inline std::vector<std::string> logLevelLines(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    for (const auto& line : readLines(log)) {
        const LogLine l = splitLogLine(line);
        lines.push_back(l.stamped ? l.level + ": " + l.message : line);
    }
    return lines;
}

// Lines without the time stamp only: "[INFO]  message".
inline std::vector<std::string> logBareLines(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    for (const auto& line : readLines(log)) {
        lines.push_back(splitLogLine(line).stamped ? line.substr(21) : line);
    }
    return lines;
}

// Entries as "INFO message"; a line without a stamp continues the entry
// before it (multi-line messages).
inline std::vector<std::string> logEntries(const std::filesystem::path& log) {
    std::vector<std::string> entries;
    for (const auto& line : readLines(log)) {
        const LogLine l = splitLogLine(line);
        if (l.stamped) {
            entries.push_back(l.level + " " + l.message);
        } else if (!entries.empty()) {
            entries.back() += "\n" + line;
        }
    }
    return entries;
}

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
    std::string raw() const {
        std::lock_guard lock(mu_);
        std::string all;
        for (const auto& w : writes_) {
            all += w;
        }
        return all;
    }

    // Everything written, without colours and time stamps.
    std::string text() const {
        static const std::regex escape("\x1b\\[[0-9;]*[A-Za-z]");
        static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
        return std::regex_replace(std::regex_replace(raw(), escape, ""), stamp, "");
    }

    // One entry per write: "info: ", "stage: ", "warn: " or "error: " before
    // a time-stamped line (stamp and colour removed), "status: " before a
    // self-replacing status line, and the text as written otherwise.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::lock_guard lock(mu_);
        for (const auto& w : writes_) {
            out.push_back(plainWrite(w));
        }
        return out;
    }
    // The lines without the status lines and the empty lines.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (!line.empty() && line.rfind("status: ", 0) != 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    std::vector<std::string> statusLines() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.rfind("status: ", 0) == 0) {
                out.push_back(line.substr(8));
            }
        }
        return out;
    }

    // The text split at line ends, time stamps removed; a coloured line
    // carries its kind in front ("error: ", "warn: ", "stage: ").
    std::vector<std::string> textLines() const {
        static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]? ?)");
        static const std::regex colour("^\x1b\\[0;0;(\\d+)m(.*)\x1b\\[0m$");
        std::vector<std::string> lines;
        std::istringstream in(raw());
        for (std::string line; std::getline(in, line);) {
            std::string kind;
            std::smatch m;
            if (std::regex_match(line, m, colour)) {
                const std::string code = m[1];
                kind = code == "31" ? "error: " : code == "33" ? "warn: " : code == "34" ? "stage: " : "?: ";
                line = m[2];
            }
            lines.push_back(kind + std::regex_replace(line, stamp, ""));
        }
        return lines;
    }

private:
    static std::string plainWrite(std::string text) {
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        static const std::regex cursor("\x1b\\[1A\x1b\\[K");
        const bool status = std::regex_search(text, cursor);
        text = std::regex_replace(text, cursor, "");
        if (status) {
            return "status: " + text;
        }
        std::string kind = "info: ";
        std::smatch m;
        static const std::regex colour("^\x1b\\[0;0;(\\d+)m(.*)\x1b\\[0m$");
        if (std::regex_match(text, m, colour)) {
            kind = m[1] == "31" ? "error: " : m[1] == "33" ? "warn: " : "stage: ";
            text = m[2];
        }
        static const std::regex stamp("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ");
        if (!std::regex_search(text, stamp)) {
            return text;
        }
        return kind + std::regex_replace(text, stamp, "");
    }

    mutable std::mutex mu_;
    std::vector<std::string> writes_;
};

}  // namespace lumaport::testsupport
