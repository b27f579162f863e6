// Fixtures shared by the transfer and worker API tests: a scratch directory
// that is also the working directory, the log captured as entries, and the
// simulated worker agent (with its real rsync daemon) on a loopback address.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/state.h"
#include "config/tree.h"
#include "logging/console.h"
#include "logging/log.h"
#include "main/state.h"
#include "transfer/transfer.h"

extern char** environ;

namespace lumaport::testing {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Sends a stop request as the transfer stage does and waits for the answer:
// nullopt when the request was not taken or not answered in time.
inline std::optional<Status> requestStop(std::chrono::seconds sendWait) {
    if (!gStopRsyncChannel.sendFor(Error{"kill rsync"}, sendWait)) {
        return std::nullopt;
    }
    const std::optional<Error> answer = gStopRsyncChannel.recvFor(std::chrono::seconds(10));
    if (!answer) {
        return std::nullopt;
    }
    return transfer::stopAnswer(*answer);
}

// A fresh directory made the working directory (and gCurDir); the log goes
// to a file in it at debug level and the console into a string.
class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/lumaport-transfer-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        oldCwd_ = fs::current_path();
        fs::current_path(dir_);
        run::resetRunStateForTests();
        gCurDir = dir_.string();
        logging::gLogLevel = 3;
        logging::openLog((dir_ / "log").string());
        logging::setConsoleWriter([this](const std::string& text) {
            std::lock_guard lock(consoleMu_);
            console_ += text;
        });
    }
    ~Scratch() {
        logging::setConsoleWriter(nullptr);
        logging::closeLog();
        fs::current_path(oldCwd_);
        run::resetRunStateForTests();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& dir() const { return dir_; }

    // Log lines as "LEVEL message"; continuation lines stay with their entry.
    std::vector<std::string> log() const {
        std::vector<std::string> entries;
        std::istringstream in(readText(dir_ / "log"));
        std::string line;
        while (std::getline(in, line)) {
            const auto tag = line.find("][");
            if (line.rfind("[", 0) == 0 && tag == 20) {
                const auto close = line.find(']', tag + 2);
                std::string level = line.substr(tag + 2, close - tag - 2);
                std::size_t text = close + 1;
                while (text < line.size() && line[text] == ' ') {
                    ++text;
                }
                entries.push_back(level + " " + line.substr(text));
            } else if (!entries.empty()) {
                entries.back() += "\n" + line;
            }
        }
        return entries;
    }

    bool logged(const std::string& entry) const {
        for (const auto& e : log()) {
            if (e == entry) {
                return true;
            }
        }
        return false;
    }

    std::string console() const {
        std::lock_guard lock(consoleMu_);
        return console_;
    }

private:
    fs::path dir_;
    fs::path oldCwd_;
    mutable std::mutex consoleMu_;
    std::string console_;
};

// A loopback address of its own for each agent, different between test
// processes that run at the same time on this machine.
inline std::string freshLoopbackAddress() {
    static int next = 0;
    const int pid = static_cast<int>(::getpid());
    return "127." + std::to_string(100 + pid % 100) + "." + std::to_string((pid / 100) % 250 + 1) + "." +
           std::to_string(++next % 250 + 1);
}

// The simulated worker agent, in a process group of its own that teardown
// kills whole (the agent, its rsync daemon and anything they started).
class WorkerAgent {
public:
    explicit WorkerAgent(const fs::path& workDir, std::vector<std::string> extra = {}, bool waitReady = true)
        : address_(freshLoopbackAddress()),
          target_(workDir / ("target-" + address_)),
          record_(workDir / ("record-" + address_ + ".jsonl")) {
        const fs::path ready = workDir / ("ready-" + address_);
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(LUMAPORT_SOURCE_DIR) + "/tests/sim/worker_agent.py",
                                         "--address=" + address_,
                                         "--target=" + target_.string(),
                                         "--record=" + record_.string(),
                                         "--ready-file=" + ready.string(),
                                         "--max-seconds=120"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<char*> cargv;
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        const int rc = ::posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start the worker agent";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (waitReady && !fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (waitReady && !fs::exists(ready)) {
            ADD_FAILURE() << "the worker agent did not get ready";
        }
    }
    ~WorkerAgent() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    WorkerAgent(const WorkerAgent&) = delete;
    WorkerAgent& operator=(const WorkerAgent&) = delete;

    const std::string& address() const { return address_; }
    const fs::path& target() const { return target_; }

    // One decoded line per request the agent received.
    std::vector<config::Tree> requests() const {
        std::vector<config::Tree> out;
        std::istringstream in(readText(record_));
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(config::Tree::parse(line));
        }
        return out;
    }

private:
    std::string address_;
    fs::path target_;
    fs::path record_;
    pid_t pid_ = -1;
};

}  // namespace lumaport::testing
