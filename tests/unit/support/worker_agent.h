// The simulated worker agent, with its real rsync daemon, on a loopback
// address of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/tree.h"
#include "files.h"
#include "processes.h"

namespace lumaport::testsupport {

// Different for each agent, and between test processes that run at the same
// time on this machine.
inline std::string freshLoopbackAddress() {
    static int next = 0;
    const int pid = static_cast<int>(::getpid());
    return "127." + std::to_string(100 + pid % 100) + "." + std::to_string((pid / 100) % 250 + 1) + "." +
           std::to_string(++next % 250 + 1);
}

// Killed at the end with its group: the agent, its rsync daemon and anything
// they started.
class WorkerAgent {
public:
    explicit WorkerAgent(const std::filesystem::path& workDir, std::vector<std::string> extra = {},
                         bool waitReady = true)
        : address_(freshLoopbackAddress()),
          target_(workDir / ("target-" + address_)),
          record_(workDir / ("record-" + address_ + ".jsonl")) {
        const std::filesystem::path ready = workDir / ("ready-" + address_);
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         simScript("worker_agent.py"),
                                         "--address=" + address_,
                                         "--target=" + target_.string(),
                                         "--record=" + record_.string(),
                                         "--ready-file=" + ready.string(),
                                         "--max-seconds=120"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = spawnInGroup(argv);
        if (pid_ < 0) {
            ADD_FAILURE() << "cannot start the worker agent";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (waitReady && !std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (waitReady && !std::filesystem::exists(ready)) {
            ADD_FAILURE() << "the worker agent did not get ready";
        }
    }
    ~WorkerAgent() { killGroup(pid_); }
    WorkerAgent(const WorkerAgent&) = delete;
    WorkerAgent& operator=(const WorkerAgent&) = delete;

    const std::string& address() const { return address_; }
    const std::filesystem::path& target() const { return target_; }

    // One decoded line per request the agent received.
    std::vector<config::Tree> requests() const {
        std::vector<config::Tree> out;
        for (const auto& line : readLines(record_)) {
            out.push_back(config::Tree::parse(line));
        }
        return out;
    }

private:
    std::string address_;
    std::filesystem::path target_;
    std::filesystem::path record_;
    pid_t pid_ = -1;
};

}  // namespace lumaport::testsupport
