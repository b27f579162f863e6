/*
 * Tests the lock file that keeps two lumaport runs apart. Each test points the lock at a scratch
 * file through LockFixture, fakes the ps pipeline with FakeCommands, then checks the file's
 * content, mode and presence after getLock and releaseLock. A missing file is created without
 * asking ps. An existing file is judged by what kSearch lists. releaseLock removes the file only
 * when this process holds it.
 */
#include "process/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/capture.h"
#include "support/exit.h"
#include "support/fakes.h"
#include "support/files.h"

using lumaport::process::getLock;
using lumaport::process::releaseLock;
using lumaport::process::setLockPath;
using namespace lumaport::testsupport;

namespace {

// The fake answers only this exact key, and the tests expect getLock to run this line once, so it
// must match the line getLock uses.
constexpr const char* kSearch = "ps -ef | grep -v \"grep\" | grep lumaport";
struct LockFixture {
    TempDir dir;
    std::string path = dir.file("lumaport.lock");
    LockFixture() { setLockPath(path); }
    // Releases, then points the lock back at its usual path, so a later test never uses a scratch
    // folder that is already deleted.
    ~LockFixture() {
        releaseLock();
        setLockPath("/tmp/lumaport.lock");
    }
};

}  // namespace

TEST(Lock, AbsentFileIsCreatedHoldingOneWithOwnerOnlyBits) {
    LockFixture f;
    FakeCommands commands;
    // A umask of 0 makes the expected 0600 depend only on the mode getLock chooses, not on the
    // process mask.
    const mode_t saved = ::umask(0);
    const bool got = getLock();
    ::umask(saved);
    EXPECT_TRUE(got);
    EXPECT_EQ(readText(f.path), "1");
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
    // One line naming lumaport is this run. A second match is another run, whether it sits on its
    // own line or in the same line, as in the path /opt/lumaport/lumaport.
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
        // An existing file is used as the lock without rewriting its content.
        EXPECT_EQ(readText(f.path), "stale content");
        releaseLock();
        // A granted lock is removed on release; a refused one belongs to the other run and stays.
        EXPECT_EQ(std::filesystem::exists(f.path), !c.granted);
    }
}

// A listing stuck behind a process in the kernel cannot show that no client
// runs: the safe side is to refuse, and to say why.
TEST(Lock, ListingThatDoesNotEndCountsAsAnotherRun) {
    LockFixture f;
    std::ofstream(f.path) << "1";
    LogCapture log;
    ConsoleCapture console;
    FakeCommands commands;
    commands.hangs(kSearch);
    EXPECT_FALSE(getLock());
    EXPECT_FALSE(lumaport::process::lockFree());
    const std::string line = "The process listing did not end within 10 s: another lumaport counts as running.";
    // Both getLock and lockFree report the hung listing, so the line appears twice in the log and
    // twice on the console.
    EXPECT_EQ(log.text(), "[ERROR] " + line + "\n[ERROR] " + line + "\n");
    EXPECT_EQ(console.messages(), (std::vector<std::string>{"warn: " + line, "warn: " + line}));
    releaseLock();
    EXPECT_TRUE(std::filesystem::exists(f.path));
}

// Without a successful getLock, releaseLock leaves a lock file alone, even one that shows up
// later.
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
    // A link at the lock path still lets the lock be granted, but the file it points to keeps its
    // content after release.
    EXPECT_TRUE(getLock());
    releaseLock();
    EXPECT_EQ(readText(target), "precious");
}

TEST(Lock, UnwritableLocationCountsAsTaken) {
    LockFixture f;
    // The lock path lies in a folder that does not exist; getLock then grants the lock and never
    // runs ps.
    setLockPath(f.dir.file("missing-dir/lumaport.lock"));
    // A listing that would refuse: the run must not get as far as asking.
    FakeCommands commands;
    commands.on(kSearch, "root 10 1 0 10:00 pts/0 00:00:00 ./lumaport\nroot 11 1 0 10:00 pts/1 00:00:00 ./lumaport\n");
    EXPECT_TRUE(getLock());
    EXPECT_TRUE(commands.calls().empty());
}
