#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "process/lock.h"
#include "support/capture.h"
#include "support/exit.h"
#include "support/fakes.h"
#include "support/files.h"

using lumaport::process::setDaemon;
using namespace lumaport::testsupport;

namespace {

// When the test binary is started with this variable it plays a client in
// daemon mode instead of running tests: every process that gets past
// setDaemon reports what it is in the named directory and ends.
constexpr const char* kScenarioVar = "LUMAPORT_TEST_DAEMON_REPORTS";

const bool kDaemonScenario = [] {
    const char* dir = std::getenv(kScenarioVar);
    if (dir == nullptr) {
        return false;
    }
    const auto r = setDaemon();
    const mode_t mask = ::umask(0);
    std::ofstream(std::string(dir) + "/" + std::to_string(::getpid()))
        << (r.ok() ? "copy" : "failed: " + r.err->text) << " value=" << r.value << " sid=" << ::getsid(0)
        << " umask=" << mask << " marker=" << (std::getenv(lumaport::process::kDetachedMarker) ? "set" : "unset");
    ::_exit(r.ok() ? 0 : 3);
}();

}  // namespace

namespace {

// Starts this test binary as a daemon-mode client named `argv0` and gives its
// exit status; the reports land in `reports`.
int launchScenario(const std::string& argv0, const TempDir& reports) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n < 0 ? 0 : n] = '\0';
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.push_back(std::string(kScenarioVar) + "=" + reports.path().string());
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string name = argv0.empty() ? exe : argv0;
    std::string filter = "--gtest_filter=NoTestAtAll";
    char* argv[] = {name.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()) != 0) {
        return -2;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> waitForReports(const TempDir& reports, std::size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> found;
    while (std::chrono::steady_clock::now() < deadline) {
        found.clear();
        for (const auto& entry : std::filesystem::directory_iterator(reports.path())) {
            found.push_back(entry.path().filename().string());
        }
        if (found.size() >= want) {
            // A second copy, should there be one, gets time to show up.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            found.clear();
            for (const auto& entry : std::filesystem::directory_iterator(reports.path())) {
                found.push_back(entry.path().filename().string());
            }
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return found;
}

}  // namespace

// The copy keeps the launcher's umask for its children, never looser than
// 022: a file that a root hook script writes must not be writable by all.
TEST(DaemonLive, LauncherEndsWithZeroAndTheCopyDetachesOnceWithAUmaskOfAtLeast022) {
    struct Case {
        mode_t launcher;
        mode_t copy;
    };
    for (const Case c : {Case{0, 022}, Case{002, 022}, Case{027, 027}, Case{077, 077}}) {
        SCOPED_TRACE(c.launcher);
        TempDir reports;
        const mode_t mask = ::umask(c.launcher);
        const int status = launchScenario("", reports);
        ::umask(mask);
        EXPECT_EQ(status, 0);
        const auto found = waitForReports(reports, 1);
        ASSERT_EQ(found.size(), 1u);
        const std::string pid = found[0];
        EXPECT_EQ(readText(reports.file(pid)),
                  "copy value=0 sid=" + pid + " umask=" + std::to_string(c.copy) + " marker=unset");
    }
}

// Started by a bare name from a folder that others may write, the launcher
// starts itself again, not the program of that name in the folder.
TEST(DaemonLive, TheCopyIsTheRunningProgramNotOneOfItsNameInTheWorkingFolder) {
    TempDir reports;
    const TempDir launch(TempDir::Enter::yes);
    const std::filesystem::path planted = launch.path() / "lumaport";
    writeText(planted, "#!/bin/sh\ntouch \"$LUMAPORT_TEST_DAEMON_REPORTS/planted\"\n");
    std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
    const int status = launchScenario("lumaport", reports);
    EXPECT_EQ(status, 0);
    const auto found = waitForReports(reports, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0], "planted");
    EXPECT_TRUE(readText(reports.file(found[0])).starts_with("copy value=0 sid=" + found[0]));
}
