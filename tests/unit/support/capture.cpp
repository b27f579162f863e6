/*
 * Turns a captured log file or console output into text that assertions can compare. splitLogLine
 * recognises a stamped log line, and each log reader rebuilds its lines from that split, reading
 * the file again on every call. ConsoleCapture's views all start from the writes collected under
 * mu_: raw joins them, lines classifies each write through plainWrite, and messages and
 * statusLines filter lines by the "status: " prefix.
 */
#include "capture.h"

#include <regex>
#include <sstream>
#include <string_view>

namespace lumaport::testsupport {

// The bracketed stamp is exactly 21 characters, so the tag must sit at offset 21; tags are padded
// to 8 characters. For example, "[2019-03-07 14:05:09][INFO]  done" gives level "INFO" and message
// "done".
LogLine splitLogLine(const std::string& line) {
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])");
    for (const char* tag : {"[ERROR] ", "[INFO]  ", "[DEBUG] "}) {
        const std::string_view t(tag);
        if (line.size() >= 21 + t.size() && line.compare(21, t.size(), t) == 0 &&
            std::regex_search(line.substr(0, 21), stamp)) {
            // find(']') bounds the name: for "[ERROR] " it is 6, so substr(1, 5) is "ERROR".
            const std::string level(t.substr(1, t.find(']') - 1));
            return {true, level, line.substr(21 + t.size())};
        }
    }
    // An unstamped line keeps an empty level and the whole line as its message.
    return {false, "", line};
}

// The whole log with each line as "[INFO] message".
std::string logText(const std::filesystem::path& log) {
    std::string text;
    for (const auto& line : readLines(log)) {
        const LogLine l = splitLogLine(line);
        text += (l.stamped ? "[" + l.level + "] " + l.message : line) + "\n";
    }
    return text;
}

// Lines as "INFO: message".
std::vector<std::string> logLevelLines(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    for (const auto& line : readLines(log)) {
        const LogLine l = splitLogLine(line);
        lines.push_back(l.stamped ? l.level + ": " + l.message : line);
    }
    return lines;
}

// Lines without the time stamp only: "[INFO]  message".
std::vector<std::string> logBareLines(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    for (const auto& line : readLines(log)) {
        // substr(21) drops only the stamp and keeps the tag with its padding.
        lines.push_back(splitLogLine(line).stamped ? line.substr(21) : line);
    }
    return lines;
}

// Entries as "INFO message"; a line without a stamp continues the entry
// before it (multi-line messages).
std::vector<std::string> logEntries(const std::filesystem::path& log) {
    std::vector<std::string> entries;
    for (const auto& line : readLines(log)) {
        const LogLine l = splitLogLine(line);
        if (l.stamped) {
            entries.push_back(l.level + " " + l.message);
        } else if (!entries.empty()) {
            // Unstamped lines that come before the first stamped line belong to no entry and are
            // dropped.
            entries.back() += "\n" + line;
        }
    }
    return entries;
}

std::string ConsoleCapture::text() const {
    static const std::regex escape("\x1b\\[[0-9;]*[A-Za-z]");
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
    // The stamp pattern is not anchored, so a stamp is removed wherever it occurs in the text.
    return std::regex_replace(std::regex_replace(raw(), escape, ""), stamp, "");
}

std::vector<std::string> ConsoleCapture::lines() const {
    std::vector<std::string> out;
    // The lock guards writes_ against the writer lambda, which may push from other threads while
    // this copies.
    std::lock_guard lock(mu_);
    for (const auto& w : writes_) {
        out.push_back(plainWrite(w));
    }
    return out;
}

std::vector<std::string> ConsoleCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        // rfind with position 0 is a prefix test.
        if (!line.empty() && line.rfind("status: ", 0) != 0) {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> ConsoleCapture::statusLines() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        if (line.rfind("status: ", 0) == 0) {
            out.push_back(line.substr(8));
        }
    }
    return out;
}

std::vector<std::string> ConsoleCapture::textLines() const {
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]? ?)");
    static const std::regex colour("^\x1b\\[0;0;(\\d+)m(.*)\x1b\\[0m$");
    std::vector<std::string> lines;
    std::istringstream in(raw());
    for (std::string line; std::getline(in, line);) {
        std::string kind;
        std::smatch m;
        if (std::regex_match(line, m, colour)) {
            const std::string code = m[1];
            // Unknown colour codes become "?: ", whereas plainWrite files any code other than 31
            // or 33 as "stage: ".
            kind = code == "31" ? "error: " : code == "33" ? "warn: " : code == "34" ? "stage: " : "?: ";
            line = m[2];
        }
        lines.push_back(kind + std::regex_replace(line, stamp, ""));
    }
    return lines;
}

std::string ConsoleCapture::plainWrite(std::string text) {
    // Only one trailing newline is removed; it must go because "." does not match a newline, so
    // the colour pattern's "$" would fail.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    static const std::regex cursor("\x1b\\[1A\x1b\\[K");
    // The cursor-up-and-erase sequence marks a status line, and this check runs before the colour
    // check, so a status line is never classed by its colour.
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
    // A write without a stamp is returned bare, with any colour already stripped and no kind
    // prefix.
    if (!std::regex_search(text, stamp)) {
        return text;
    }
    return kind + std::regex_replace(text, stamp, "");
}

std::string ConsoleCapture::raw() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& w : writes_) {
        all += w;
    }
    return all;
}

}  // namespace lumaport::testsupport
