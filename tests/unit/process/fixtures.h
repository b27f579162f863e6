// Test fixtures shared by the process, inspect and validation tests: a fresh
// directory, the log and console as text, fake command output, a PATH of
// fake tools and a process end that throws.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "logging/console.h"
#include "logging/log.h"
#include "procedures/cleanup.h"
#include "process/command.h"
#include "process/state.h"

namespace lumaport::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "lumaport-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : throw std::runtime_error("mkdtemp failed");
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& content, unsigned mode = 0644) const {
        const std::string p = file(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The log file of one test, read back without time stamps:
// "[DEBUG] Start to execute `uname -r `.\n".
class LogCapture {
public:
    explicit LogCapture(int level = 3) : saved_(logging::gLogLevel.load()) {
        logging::setFixedTime(86400);
        logging::openLog(dir_.file("log"));
        logging::gLogLevel = level;
    }
    ~LogCapture() {
        logging::closeLog();
        logging::setFixedTime(std::nullopt);
        logging::gLogLevel = saved_;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        return replaceAll(replaceAll(readFile(dir_.file("log")), logging::timeStamp() + "][", "["), "]  ", "] ");
    }

private:
    TempDir dir_;
    int saved_;
};

// Console lines as plain messages, one per line, without colour or time.
class ConsoleCapture {
public:
    ConsoleCapture() {
        logging::setFixedTime(86400);
        logging::setConsoleWriter([this](const std::string& s) { text_ += s; });
    }
    ~ConsoleCapture() {
        logging::setConsoleWriter(nullptr);
        logging::setFixedTime(std::nullopt);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string text() const {
        std::string plain;
        for (std::size_t i = 0; i < text_.size(); ++i) {
            if (text_[i] == '\x1b') {
                i = text_.find('m', i);
                continue;
            }
            plain += text_[i];
        }
        return replaceAll(plain, logging::timeStamp() + "] ", "");
    }

private:
    std::string text_;
};

// Command output fixtures: `execute` is keyed by "command args...", the
// shell lines of runcmd by the line. Anything else behaves as not installed.
class FakeCommands {
public:
    FakeCommands() {
        process::execute = [this](const std::string& command, const std::vector<std::string>& args) {
            std::string key = command;
            for (const auto& a : args) {
                key += " " + a;
            }
            return answer(key);
        };
        process::runShell = [this](const std::string& line) { return answer(line); };
    }
    ~FakeCommands() {
        process::execute = process::executeDefault;
        process::runShell = process::runShellDefault;
    }
    FakeCommands(const FakeCommands&) = delete;
    FakeCommands& operator=(const FakeCommands&) = delete;

    void on(const std::string& key, std::string out, int exitCode = 0) {
        answers_[key] = process::ExecResult{std::move(out), "", exitCode};
    }
    const std::vector<std::string>& calls() const { return calls_; }

private:
    process::ExecResult answer(const std::string& key) {
        calls_.push_back(key);
        auto it = answers_.find(key);
        return it != answers_.end() ? it->second : process::ExecResult{"", "", 999};
    }
    std::map<std::string, process::ExecResult> answers_;
    std::vector<std::string> calls_;
};

// PATH pointing at a directory that holds the named (never run) tools.
class FakeTools {
public:
    explicit FakeTools(const std::vector<std::string>& tools) : saved_(::getenv("PATH") ? ::getenv("PATH") : "") {
        for (const auto& t : tools) {
            dir_.write(t, "#!/bin/sh\n", 0755);
        }
        ::setenv("PATH", dir_.path().c_str(), 1);
    }
    ~FakeTools() { ::setenv("PATH", saved_.c_str(), 1); }
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

private:
    TempDir dir_;
    std::string saved_;
};

// The process end, thrown instead of taken.
struct Exited {
    int code;
};

class ExitHook {
public:
    ExitHook() {
        procedures::setExitHookForTest([](int code) { throw Exited{code}; });
    }
    ~ExitHook() { procedures::setExitHookForTest(nullptr); }
    ExitHook(const ExitHook&) = delete;
    ExitHook& operator=(const ExitHook&) = delete;
};

}  // namespace lumaport::testing
