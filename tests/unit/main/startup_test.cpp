/*
 * Drives initClient and failingStart through the StartupTest fixture, which provides a program
 * directory dir_, builders for user.json and client.json, and captures of the console and the log.
 * Each test sets the program path, the launch directory or the file contents, then checks the
 * directory chosen, the log written, the globals filled from configuration, or the exit code on
 * failure. Tests that loop close the log after each case, before the next initClient.
 */
#include "main/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cloudapi/cloud_api.h"
#include "config/files.h"
#include "config/state.h"
#include "config/tree.h"
#include "inspect/state.h"
#include "inspect/system_facts.h"
#include "process/command.h"
#include "process/state.h"
#include "support/program_dir.h"
#include "support/startup.h"
#include "transport/http.h"
#include "transport/state.h"

namespace lumaport::run {
namespace {

using testsupport::readText;
using testsupport::StartupTest;
using testsupport::writeText;
namespace fs = std::filesystem;

TEST_F(StartupTest, FindsTheProgramDirectoryFromItsPath) {
    struct Case {
        const char* programPath;
        const char* launchDir;
    };
    // Each program path, read from its launch directory, leads to dir_/lumaport: ../lumaport from
    // sub, sub/../lumaport from the top, and the empty entry stands for the absolute path built
    // below.
    const Case cases[] = {{"", "elsewhere"}, {"./lumaport", "."}, {"../lumaport", "sub"}, {"sub/../lumaport", "."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.programPath);
        launchFrom(c.launchDir);
        setProgramPath(c.programPath[0] == '\0' ? (dir_ / "lumaport").string() : c.programPath);
        std::string logFile;
        initClient(logFile);
        // Whatever the launch directory, the default log file is dir_/log and the working
        // directory ends up at dir_.
        EXPECT_EQ(gCurDir, dir_.string());
        EXPECT_EQ(logFile, (dir_ / "log").string());
        EXPECT_EQ(fs::current_path(), dir_);
        EXPECT_TRUE(fs::exists(dir_ / "log"));
        logging::closeLog();
    }
}

TEST_F(StartupTest, ABareProgramNameIsFoundWhereTheExecutableLives) {
    setProgramPath("lumaport");
    // A name with no slash carries no directory, so the expected directory is the parent of the
    // /proc/self/exe link.
    EXPECT_EQ(programDirectory(), fs::read_symlink("/proc/self/exe").parent_path().string());
}

TEST_F(StartupTest, LogsTheLoadingWithSecretsMasked) {
    // The extra Rsync password "abc" is shorter than sixteen characters, so its echo in the log is
    // the mask alone.
    writeText(path("client.json"), clientJson(0, R"(, "Password": "abc")"));
    launchFrom("elsewhere");
    std::string logFile;
    initClient(logFile);
    // Each file is echoed on one line with its keys in sorted order; SecretId, SecretKey and the
    // Rsync password are masked, while the empty proxy password stays empty.
    const std::vector<std::string> expectedLog = {
        "[INFO]  Start loading data...",
        "[INFO]  user.json: ",
        R"({"InstanceId": "ins-abcd1234","Region": "ap-guangzhou","SecretId": "AK)" + kMask +
            R"(67","SecretKey": "Kk)" + kMask + R"(Qq"})",
        "[INFO]  client.json: ",
        R"({"Client": {"Api": {"ProxyApiSvr": ""},"Extra": {"IgnoreCheck": true},"Net": {"Mode": 0,)"
        R"("Proxy": {"Ip": "127.0.0.1","Password": "","Port": 3128,"User": ""}},"Rsync": {"Password": ")" +
            kMask + R"(","Scripts": {}}},"Migrate": {"Result": "","Stage": "","State": ""}})",
        "[INFO]  Load data successfully.",
    };
    EXPECT_EQ(startupLog(logFile), expectedLog);
    EXPECT_EQ(consoleLines(),
              (std::vector<std::string>{"Load user.json successfully.", "Load client.json successfully."}));
    // Only the echo is masked: the trees and the API parameters keep the values.
    EXPECT_EQ(config::gClientConfig.getString("Client.Rsync.Password"), "abc");
    EXPECT_EQ(cloudapi::copyAPIConfig(), (config::StrMap{{"InstanceId", "ins-abcd1234"},
                                                         {"Region", "ap-guangzhou"},
                                                         {"SecretId", kSecretId},
                                                         {"SecretKey", kSecretKey}}));
    EXPECT_EQ(inspect::gSysInfo, (config::StrMap{{"SysInfo.OsType", "Debian"}, {"SysInfo.OsVersion", "12"}}));
}

// maskSecret replaces a value under sixteen characters wholly with kMask; from sixteen up it keeps
// the first two and last two characters around kMask, and an empty value stays empty.
TEST(MaskSecret, ShowsTheEndsOnlyOfLongValues) {
    const std::string& kMask = StartupTest::kMask;
    struct Case {
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", kMask},
        {"abcd", kMask},
        {"0123456789abcde", kMask},
        {"0123456789abcdef", "01" + kMask + "ef"},
        {StartupTest::kSecretKey, "Kk" + kMask + "Qq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(maskSecret(c.value), c.shown);
    }
}

TEST_F(StartupTest, RelativeLogFileIsTakenFromTheLaunchDirectory) {
    // A relative log file name is resolved against the launch directory, not the program
    // directory, and the caller's string is left as given; naming a log file also means no default
    // dir_/log is created.
    const fs::path launch = launchFrom("launch");
    std::string logFile = "run.log";
    initClient(logFile);
    EXPECT_EQ(logFile, "run.log");
    EXPECT_TRUE(fs::exists(launch / "run.log"));
    EXPECT_FALSE(fs::exists(dir_ / "run.log"));
    EXPECT_FALSE(fs::exists(dir_ / "log"));
}

TEST_F(StartupTest, LogInAMissingDirectoryEndsWithCodeOne) {
    // Opening the log fails because the directory is absent; startup prints the error naming the
    // path twice, then Exit., and returns 1 without creating the directory.
    const std::string logFile = (dir_ / "missing" / "log").string();
    EXPECT_EQ(failingStart(logFile), 1);
    EXPECT_EQ(consoleLines(),
              (std::vector<std::string>{
                  "error: Open log file[" + logFile + "] failed: open " + logFile + ": No such file or directory.",
                  "Exit.",
              }));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(StartupTest, FormartDefaultsToTrue) {
    struct Case {
        const char* member;
        config::Tree formart;
    };
    // A user.json with no Formart, or with Formart null, gets the string "true"; a value already
    // present is kept, and the file on disk is not rewritten in any case.
    const Case cases[] = {{"", "true"}, {R"(, "Formart": null)", "true"}, {R"(, "Formart": "false")", "false"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        writeText(path("user.json"), userJson(c.member));
        std::string logFile;
        initClient(logFile);
        EXPECT_EQ(config::gUserConfig.read([](const config::Tree& t) { return t.at("Formart"); }), c.formart);
        EXPECT_EQ(readText(path("user.json")), userJson(c.member));
        logging::closeLog();
    }
}

TEST_F(StartupTest, ProxyFlagsFollowTheMode) {
    struct Case {
        int mode;
        bool cloud;
        bool worker;
    };
    // Only modes 3 and 4 send cloud API calls through the proxy, and only mode 4 sends worker API
    // calls through it as well.
    const Case cases[] = {{0, false, false}, {1, false, false}, {2, false, false}, {3, true, false}, {4, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        transport::gCloudAPIProxy = false;
        transport::gWorkerAPIProxy = false;
        writeText(path("client.json"), clientJson(c.mode));
        std::string logFile;
        initClient(logFile);
        EXPECT_EQ(transport::gCloudAPIProxy.load(), c.cloud);
        EXPECT_EQ(transport::gWorkerAPIProxy.load(), c.worker);
        logging::closeLog();
    }
}

TEST_F(StartupTest, LoadOrValidationFailureEndsWithCodeOne) {
    struct Case {
        const char* name;
        const char* file;
        std::string text;  // nullopt-like: empty removes the file
        std::string console;
        std::string log;
    };
    const std::string notObject = "[1, 2]";
    // The expected text comes from config::decode itself, so the test does not hard-code the
    // parser's wording for a non-object.
    const std::string notObjectError = config::decode(notObject).err->text;
    // Failing to open or parse a file logs "Open ... failed" with no final period, while a failed
    // validation logs "Load ... failed" with one; every console line here starts "Load ... failed"
    // and ends with a period.
    const Case cases[] = {
        {"user.json missing", "user.json", "", "Load user.json failed: open user.json: No such file or directory.",
         "[ERROR] Open user.json failed: open user.json: No such file or directory"},
        {"user.json not an object", "user.json", notObject, "Load user.json failed: " + notObjectError + ".",
         "[ERROR] Open user.json failed: " + notObjectError},
        {"user.json invalid", "user.json",
         R"({"SecretId": "short", "SecretKey": ")" + kSecretKey +
             R"(", "Region": "ap-guangzhou", "InstanceId": "ins-abcd1234"})",
         "Load user.json failed: `SecretId` is invalid in user.json.",
         "[ERROR] Load user.json failed: `SecretId` is invalid in user.json."},
        {"client.json missing", "client.json", "",
         "Load client.json failed: open client.json: No such file or directory.",
         "[ERROR] Open client.json failed: open client.json: No such file or directory"},
        {"client.json invalid", "client.json", clientJson(0, R"(, "Protocol": "0")"),
         "Load client.json failed: `Client.Rsync.Protocol` is invalid.",
         "[ERROR] Load client.json failed: `Client.Rsync.Protocol` is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(path("user.json"), userJson());
        writeText(path("client.json"), clientJson());
        if (c.text.empty()) {
            fs::remove(path(c.file));
        } else {
            writeText(path(c.file), c.text);
        }
        fs::remove(path("log"));
        // client.json is read before the start so a failed start can be shown to leave it
        // unchanged; when the case removed it, there is nothing to compare.
        const std::string before = fs::exists(path("client.json")) ? readText(path("client.json")) : "";
        EXPECT_EQ(failingStart(), 1);
        const auto console = consoleLines();
        ASSERT_GE(console.size(), 2u);
        EXPECT_EQ(console[console.size() - 2], "error: " + c.console);
        EXPECT_EQ(console.back(), "Exit.");
        const auto log = logLines(path("log"));
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), c.log);
        if (!before.empty()) {
            EXPECT_EQ(readText(path("client.json")), before);
        }
        logging::closeLog();
    }
}

}  // namespace
}  // namespace lumaport::run
