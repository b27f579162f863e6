// What the stage and workflow tests share: the console and the log captured
// as plain lines, the process end turned into an exception, the stage calls
// and the client tree reset around each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/state.h"
#include "config/tree.h"
#include "logging/console.h"
#include "logging/log.h"
#include "main/state.h"
#include "procedures/remote.h"

namespace lumaport::stagetest {

// Thrown by the test's process end; carries the exit code.
struct Exited {
    int code;
};

// Console output as lines: "info: ", "stage: ", "warn: ", "error: " before
// time-stamped lines (time stamp and colour removed), "status: " before the
// self-replacing status lines, and "" for an empty line.
class ConsoleCapture {
public:
    ConsoleCapture() {
        logging::setConsoleWriter([this](const std::string& text) {
            std::lock_guard lock(mu_);
            lines_.push_back(plain(text));
        });
    }
    ~ConsoleCapture() { logging::setConsoleWriter(nullptr); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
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

private:
    static std::string plain(std::string text) {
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
    std::vector<std::string> lines_;
};

// The log file of one test as lines "ERROR: ", "INFO: ", "DEBUG: " + text.
class LogCapture {
public:
    LogCapture() {
        dir_ = std::filesystem::temp_directory_path() /
               ("lumaport-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        logging::gLogLevel = 3;
        EXPECT_FALSE(logging::openLog((dir_ / "log").string()));
    }
    ~LogCapture() {
        logging::closeLog();
        logging::gLogLevel = 2;
        std::filesystem::remove_all(dir_);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "log");
        static const std::regex prefix("^\\[[^\\]]*\\]\\[(ERROR|INFO|DEBUG)\\] +");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, prefix)) {
                out.push_back(m[1].str() + ": " + line.substr(static_cast<std::size_t>(m[0].length())));
            } else {
                out.push_back(line);
            }
        }
        return out;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path dir_;
};

// Resets the shared run state and replaces the failure clean-up.
class StageTest : public ::testing::Test {
protected:
    void SetUp() override {
        procedures::resetStageCalls();
        auto& calls = procedures::stageCalls();
        calls.cycle = std::chrono::milliseconds(20);
        calls.maxWait = std::chrono::milliseconds(2000);
        calls.startDiskStat = [] {};
        calls.recordDiskStat = [] {};
        calls.failedClean = [](int code) { throw Exited{code}; };
        run::resetRunStateForTests();
        config::gClientConfig.replace(config::Tree::parse(R"({"Client": {"Rsync": {"Password": "pw"}}})"));
    }
    void TearDown() override { procedures::resetStageCalls(); }

    // Runs `stage` and gives the exit code it ended with, or -1 when it
    // returned.
    template <class F>
    int exitCodeOf(F&& stage) {
        try {
            stage();
        } catch (const Exited& e) {
            return e.code;
        }
        return -1;
    }

    ConsoleCapture console_;
    LogCapture log_;
};

// Sends `message` on `channel` from another thread as soon as `ready` holds;
// gives up after two seconds.
inline std::thread sendWhen(Channel<Error>& channel, std::string message, std::function<bool()> ready) {
    return std::thread([&channel, message = std::move(message), ready = std::move(ready)] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        channel.sendFor(Error{message}, std::chrono::seconds(2));
    });
}

}  // namespace lumaport::stagetest
