// Start-up in a program directory that holds a valid user.json and
// client.json; the distribution tool answers like Debian's, other commands
// run for real.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "main/startup.h"
#include "main/state.h"
#include "process/command.h"
#include "process/state.h"
#include "program_dir.h"

namespace lumaport::testsupport {

class StartupTest : public ProgramDirTest {
public:
    static inline const std::string kMask = std::string(20, '*');
    static inline const std::string kSecretId = "AKIDabcdefghijklmnopqrstuvwxyz01234567";     // 38 bytes
    static inline const std::string kSecretKey = "Kk0123456789abcdefghijklmnopqrstuvwxyzQq";  // 40 bytes

    static std::string userJson(const std::string& extra = "") {
        return R"({"SecretId": ")" + kSecretId + R"(", "SecretKey": ")" + kSecretKey +
               R"(", "Region": "ap-guangzhou", "InstanceId": "ins-abcd1234")" + extra + "}";
    }

    static std::string clientJson(int mode = 0, const std::string& rsyncExtra = "") {
        return R"({"Client": {"Net": {"Mode": )" + std::to_string(mode) +
               R"(, "Proxy": {"Ip": "127.0.0.1", "Port": 3128, "User": "", "Password": ""}},
               "Rsync": {"Scripts": {})" +
               rsyncExtra + R"(}, "Api": {"ProxyApiSvr": ""},
               "Extra": {"IgnoreCheck": true}},
               "Migrate": {"Stage": "", "State": "", "Result": ""}})";
    }

protected:
    void SetUp() override {
        ProgramDirTest::SetUp();
        run::setProgramPath((dir_ / "lumaport").string());
        writeText(path("user.json"), userJson());
        // As an operator keeps it: the credential for root alone.
        std::filesystem::permissions(path("user.json"),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        writeText(path("client.json"), clientJson());
        // Measuring the root file system has a live test of its own.
        gForceClean = true;
        realExecute_ = process::execute;
        process::execute = [this](const std::string& command, const std::vector<std::string>& args) {
            if (command.starts_with("lsb")) {
                return process::ExecResult{"Distributor ID:\tDebian\nRelease:\t12\n", "", 0};
            }
            return realExecute_(command, args);
        };
    }
    void TearDown() override {
        process::execute = realExecute_;
        ProgramDirTest::TearDown();
    }

    // A directory other than the program's, made the working directory as
    // the one the program is launched from.
    std::filesystem::path launchFrom(const std::string& name) {
        const std::filesystem::path launch = dir_ / name;
        std::filesystem::create_directories(launch);
        std::filesystem::current_path(launch);
        return launch;
    }

    // The log of start-up without the terminal width line, which depends on
    // where the tests' output goes.
    std::vector<std::string> startupLog(const std::filesystem::path& log) {
        std::vector<std::string> lines = logLines(log);
        std::erase_if(lines, [](const std::string& l) { return l.starts_with("[ERROR] Get windows size failed"); });
        return lines;
    }

    int failingStart(std::string logFile = "") {
        return exitCodeOf([&] { run::initClient(logFile); });
    }

    process::ExecuteFn realExecute_;
};

}  // namespace lumaport::testsupport
