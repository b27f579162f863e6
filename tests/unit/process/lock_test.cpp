#include "process/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fixtures.h"

using lumaport::process::getLock;
using lumaport::process::releaseLock;
using lumaport::process::setDaemon;
using lumaport::process::setLockPath;
using namespace lumaport::testing;

namespace {

constexpr const char* kSearch = "ps -ef | grep -v \"grep\" | grep lumaport";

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

struct LockFixture {
    TempDir dir;
    std::string path = dir.file("lumaport.lock");
    LockFixture() { setLockPath(path); }
    ~LockFixture() {
        releaseLock();
        setLockPath("/tmp/lumaport.lock");
    }
};

}  // namespace

TEST(Lock, AbsentFileIsCreatedHoldingOneWithOwnerOnlyBits) {
    LockFixture f;
    FakeCommands commands;
    const mode_t saved = ::umask(0);
    const bool got = getLock();
    ::umask(saved);
    EXPECT_TRUE(got);
    EXPECT_EQ(readFile(f.path), "1");
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(commands.calls().empty());
    releaseLock();
    EXPECT_FALSE(std::filesystem::exists(f.path));
}

TEST(Lock, ExistingFileIsJudgedByTheProcessListing) {
    struct Case {
        const char* listing;
        int status;
        bool granted;
    };
    const Case cases[] = {
        {"", 0, true},                                               // nothing listed: a file left by a killed run
        {"", 999, true},                                             // ps missing or failing
        {"root 10 1 0 10:00 pts/0 00:00:00 ./lumaport\n", 0, true},  // only this process
        {"root 10 1 0 10:00 pts/0 00:00:00 ./lumaport\nroot 11 1 0 10:00 pts/1 00:00:00 ./lumaport\n", 0, false},
        {"root 10 1 0 10:00 pts/0 00:00:00 /opt/lumaport/lumaport\n", 0, false},  // the name twice in one line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        LockFixture f;
        std::ofstream(f.path) << "stale content";
        FakeCommands commands;
        commands.on(kSearch, c.listing, c.status);
        EXPECT_EQ(getLock(), c.granted);
        EXPECT_EQ(commands.calls(), std::vector<std::string>{kSearch});
        EXPECT_EQ(readFile(f.path), "stale content");
        releaseLock();
        EXPECT_EQ(std::filesystem::exists(f.path), !c.granted);
    }
}

TEST(Lock, ReleaseLeavesAFileThatThisProcessDoesNotHold) {
    LockFixture f;
    releaseLock();
    std::ofstream(f.path) << "1";
    releaseLock();
    EXPECT_TRUE(std::filesystem::exists(f.path));
}

TEST(Lock, PlantedLinkIsNeitherFollowedNorRemovedThrough) {
    LockFixture f;
    const std::string target = f.dir.write("target", "precious");
    std::filesystem::create_symlink(target, f.path);
    FakeCommands commands;
    commands.on(kSearch, "");
    EXPECT_TRUE(getLock());
    releaseLock();
    EXPECT_EQ(readFile(target), "precious");
}

TEST(Lock, UnwritableLocationCountsAsTaken) {
    LockFixture f;
    setLockPath(f.dir.file("missing-dir/lumaport.lock"));
    EXPECT_TRUE(getLock());
}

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
    env.push_back(std::string(kScenarioVar) + "=" + reports.path());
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

TEST(DaemonLive, LauncherEndsWithZeroAndTheCopyDetachesOnce) {
    TempDir reports;
    EXPECT_EQ(launchScenario("", reports), 0);
    const auto found = waitForReports(reports, 1);
    ASSERT_EQ(found.size(), 1u);
    const std::string pid = found[0];
    EXPECT_EQ(readFile(reports.file(pid)), "copy value=0 sid=" + pid + " umask=0 marker=unset");
}

TEST(DaemonLive, ProgramNamedWithoutPathCannotBeCopied) {
    TempDir reports;
    const mode_t mask = ::umask(022);
    const int status = launchScenario("lumaport-not-here", reports);
    ::umask(mask);
    EXPECT_EQ(status, 3);
    const auto found = waitForReports(reports, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(readFile(reports.file(found[0])),
              "failed: Can't create process lumaport-not-here: No such file or directory value=-1 sid=" +
                  std::to_string(::getsid(0)) + " umask=" + std::to_string(022) + " marker=unset");
}
