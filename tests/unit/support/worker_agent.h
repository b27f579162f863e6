// The simulated worker agent, with its real rsync daemon, on a loopback
// address of its own.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/tree.h"
#include "files.h"
#include "servers.h"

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
    explicit WorkerAgent(const std::filesystem::path& workDir, std::vector<std::string> extra = {})
        : address_(freshLoopbackAddress()),
          target_(workDir / ("target-" + address_)),
          record_(workDir / ("record-" + address_ + ".jsonl")),
          sim_("worker_agent.py", arguments(std::move(extra)), (workDir / ("ready-" + address_)).string()) {}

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
    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--address=" + address_, "--target=" + target_.string(),
                                         "--record=" + record_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::string address_;
    std::filesystem::path target_;
    std::filesystem::path record_;
    SimProcess sim_;
};

}  // namespace lumaport::testsupport
