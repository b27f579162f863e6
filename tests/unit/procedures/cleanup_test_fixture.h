// What the tests of start-up, pre-flight and the clean-ups share: a fresh
// program directory to run in, the console and log text without time stamps,
// and the process end turned into an exception.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/state.h"
#include "config/tree.h"
#include "logging/console.h"
#include "logging/log.h"
#include "main/state.h"
#include "procedures/cleanup.h"

namespace lumaport::testsupport {

// Thrown by the exit hook in place of ending the process.
struct Exited {
    int code;
};

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Lines without the time stamp; console lines carry their kind in front
// ("error: ", "warn: ", "stage: ") when they are coloured.
inline std::vector<std::string> splitLines(const std::string& text, bool console) {
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]? ?)");
    static const std::regex colour("^\x1b\\[0;0;(\\d+)m(.*)\x1b\\[0m$");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::string kind;
        std::smatch m;
        if (console && std::regex_match(line, m, colour)) {
            const std::string code = m[1];
            kind = code == "31" ? "error: " : code == "33" ? "warn: " : code == "34" ? "stage: " : "?: ";
            line = m[2];
        }
        lines.push_back(kind + std::regex_replace(line, stamp, ""));
    }
    return lines;
}

// A temporary program directory that the test runs in, with the console
// captured and the process end replaced; everything is put back afterwards.
class ProgramDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumaport-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        run::resetRunStateForTests();
        gCurDir = dir_.string();
        console_.clear();
        logging::setConsoleWriter([this](const std::string& text) {
            std::lock_guard lock(consoleMutex_);
            console_ += text;
        });
        procedures::setExitHookForTest([](int code) { throw Exited{code}; });
    }

    void TearDown() override {
        procedures::setExitHookForTest(nullptr);
        logging::setConsoleWriter(nullptr);
        logging::closeLog();
        std::filesystem::current_path(oldCwd_);
        run::resetRunStateForTests();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void clearConsole() {
        std::lock_guard lock(consoleMutex_);
        console_.clear();
    }
    std::vector<std::string> consoleLines() {
        std::lock_guard lock(consoleMutex_);
        return splitLines(console_, true);
    }
    std::vector<std::string> logLines(const std::filesystem::path& log) { return splitLines(readText(log), false); }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    // Runs `body`, which must end the run, and gives the exit code.
    template <class F>
    int exitCodeOf(F&& body) {
        try {
            body();
        } catch (const Exited& e) {
            return e.code;
        }
        ADD_FAILURE() << "the run did not end";
        return -1;
    }

    std::filesystem::path dir_;

private:
    std::filesystem::path oldCwd_;
    std::mutex consoleMutex_;
    std::string console_;
};

}  // namespace lumaport::testsupport
