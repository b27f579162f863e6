// Stand-ins for the outside world of the inspection and process code: fake
// command output, and a PATH of tools that exist but are never run.
#pragma once

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "process/command.h"
#include "process/state.h"

namespace lumaport::testsupport {

// `execute` is keyed by "command args...", the shell lines of runcmd by the
// line. Anything else behaves as not installed.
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
    // A line that does not end within the limit it was given.
    void hangs(const std::string& key) { answers_[key] = process::ExecResult{"", "", -1, true}; }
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

// PATH pointing at a directory that holds the named tools.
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

}  // namespace lumaport::testsupport
