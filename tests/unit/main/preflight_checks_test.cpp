/*
 * Tests the checks that need no cloud. These refuse a migration that already finished, name
 * members of client.json and user.json that are missing or have the wrong type, and find mounts of
 * other file systems that a copy of the root would carry over. The warning about such a mount is
 * escaped before it reaches the terminal.
 */
#include <gtest/gtest.h>

#include "main/copied_mounts.h"
#include "main/finished.h"
#include "main/preflight_run.h"

namespace lumaport::run {
namespace {

// Wraps the given tree as the Migrate object of a client configuration.
config::Tree clientWith(config::Tree migrate) { return {{"Migrate", std::move(migrate)}}; }

// A run is refused when Result is succ and Stage is empty or missing, in modes 0, 2, 3 and 4. Mode
// 1, any other Stage or Result, mode 7 and a configuration without Migrate all pass.
TEST(FinishedMigration, OnlyAFinishedOnlineMigrationIsRefused) {
    const config::Tree done = {{"Result", "succ"}, {"Stage", ""}, {"State", ""}};
    struct Case {
        double mode;
        config::Tree migrate;
        bool refused;
    };
    const Case cases[] = {
        {0, done, true},
        {2, done, true},
        {3, done, true},
        {4, done, true},
        {0, {{"Result", "succ"}}, true},  // no Stage member at all
        {1, done, false},                 // the staged mode keeps its own stages
        {0, {{"Result", "succ"}, {"Stage", "stage2"}}, false},
        {0, {{"Result", "fail"}, {"Stage", ""}}, false},  // after a failure or -clean
        {0, {{"Result", ""}, {"Stage", ""}}, false},      // cleared on purpose
        {7, done, false},                                 // no workflow runs at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.migrate.dump() + " mode " + std::to_string(c.mode));
        EXPECT_EQ(finishedMigrationLine(c.mode, clientWith(c.migrate), std::nullopt).has_value(), c.refused);
    }
    EXPECT_FALSE(finishedMigrationLine(0, config::Tree::object(), std::nullopt));
}

TEST(FinishedMigration, TheLineTellsWhenAndHowToMigrateAgain) {
    const config::Tree client = clientWith({{"Result", "succ"}, {"Stage", ""}});
    // The third argument is the recorded finish time; without it the line says the time is not
    // recorded.
    const auto known = finishedMigrationLine(0, client, "2026-12-17T08:00:00Z");
    ASSERT_TRUE(known);
    EXPECT_NE(known->find("succeeded at 2026-12-17T08:00:00Z"), std::string::npos) << *known;
    EXPECT_NE(known->find("set \"Result\" in \"Migrate\" of client.json to \"\""), std::string::npos) << *known;
    const auto unknown = finishedMigrationLine(0, client, std::nullopt);
    EXPECT_NE(unknown->find("when is not recorded"), std::string::npos) << *unknown;
    // With "Formart" "false" the disks are not formatted: the line must
    // not say they would be.
    EXPECT_NE(known->find("would format the target's disks again"), std::string::npos) << *known;
    const auto keeps = finishedMigrationLine(0, client, std::nullopt, Formats::no);
    EXPECT_EQ(keeps->find("format the target's disks"), std::string::npos) << *keeps;
    EXPECT_NE(keeps->find("a new run would copy over the target again (\"Formart\" is \"false\""), std::string::npos)
        << *keeps;
}

TEST(Preflight, MembersOfTheWrongTypeAreNamedBeforeARunMeetsThem) {
    const config::Tree good = config::Tree::parse(R"({
        "Client": {"Net": {"Mode": 0}, "Rsync": {"Count": 0, "Scripts": {"PreScript": ""}},
                   "Api": {"ProxyApiSvr": "", "SkipExit": false}, "Extra": {"IgnoreCheck": false}},
        "Migrate": {"Stage": "", "State": "", "Result": "", "Progress": 0}})");
    // The well-formed tree gives no problems. Each change below adds one message that names the
    // member's dotted path and the type found.
    EXPECT_EQ(clientKeyProblems(good), std::vector<std::string>{});

    config::Tree bad = good;
    bad["Client"]["Extra"]["IgnoreCheck"] = "false";
    bad["Client"]["Api"].erase("ProxyApiSvr");
    bad["Migrate"]["Progress"] = "10";
    EXPECT_EQ(clientKeyProblems(bad),
              (std::vector<std::string>{"`Client.Extra.IgnoreCheck` in client.json must be true or false, not string.",
                                        "`Client.Api.ProxyApiSvr` is missing in client.json; a run needs it.",
                                        "`Migrate.Progress` in client.json must be a number, not string."}));
    // Formart is checked as text, so a JSON boolean is reported.
    EXPECT_EQ(userKeyProblems({{"Formart", false}}),
              std::vector<std::string>{"`Formart` in user.json must be a text, not bool."});
}

// The result keeps mounts under the root that are not local disks and that are not covered by an
// exclude pattern, a data disk mount point or the program's directory. /proc and /tmp are
// excluded, /data is a data disk, /opt/migrate/x lies under the program directory, and / and /home
// are ext4. /mnt/f appears twice, and its later ext4 entry decides. The result follows the order
// of the mount table.
TEST(CopiedMounts, ForeignMountsUnderTheTreeThatNothingLeavesOut) {
    const std::vector<inspect::Mount> mounts = {
        {"/", "ext4"},          {"/proc", "proc"},           {"/tmp", "tmpfs"}, {"/data", "nfs4"},
        {"/srv/share", "nfs4"}, {"/opt/migrate/x", "tmpfs"}, {"/home", "ext4"}, {"/mnt/f", "fuse.sshfs"},
        {"/mnt/f", "ext4"},     {"/srv/cache", "tmpfs"},
    };
    const auto found = copiedMounts(mounts, {"/proc/*", "/tmp/*"}, {"/data"}, "/opt/migrate");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].point, "/srv/share");
    EXPECT_EQ(found[1].point, "/srv/cache");  // /mnt/f is an ext4 disk now
    EXPECT_EQ(copiedMountWarning(found[0], "1.2 GiB used"),
              "The nfs4 mount at /srv/share (1.2 GiB used) would be copied onto the target; to leave it out, add "
              "the line \"/srv/share/*\" to rsync_excludes_linux.txt.");
}

// A FUSE mount's point and type are named by whoever mounts it: neither may
// steer the terminal, break the line or reorder it.
TEST(CopiedMounts, WarningEscapesThePointAndTheType) {
    const inspect::Mount forged{"/mnt/x\n\x1b[31mNot ready to migrate\xe2\x80\xae", "fuse.\x1b[0m"};
    EXPECT_EQ(copiedMountWarning(forged, "size unknown"),
              "The fuse.\\x1b[0m mount at /mnt/x\\n\\x1b[31mNot ready to migrate\\u202e (size unknown) would be "
              "copied onto the target; to leave it out, add the line \"/mnt/x\\n\\x1b\\[31mNot ready to "
              "migrate\\u202e/*\" to rsync_excludes_linux.txt.");
}

}  // namespace
}  // namespace lumaport::run
