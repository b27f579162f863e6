#include "journal/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/watch.h"
#include "support/files.h"

using namespace lumaport::journal;

namespace {

constexpr auto kDir = JournalFilter::Kind::directory;
constexpr auto kFile = JournalFilter::Kind::other;
constexpr auto kGone = JournalFilter::Kind::unknown;

struct Decision {
    const char* list;
    const char* rel;
    JournalFilter::Kind kind;
    bool excluded;
};

void expectDecisions(const std::vector<Decision>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "list \"" << c.list << "\", path \"" << c.rel << "\"");
        const JournalFilter filter("/", "/opt/lumaport", c.list);
        EXPECT_EQ(filter.unsure(), std::nullopt);
        EXPECT_EQ(filter.excluded(c.rel, c.kind), c.excluded);
    }
}

}  // namespace

// Each expectation was first seen in what rsync 3.5.0 copies; the live test
// holds the filter to the rsync of the machine it runs on.
TEST(JournalFilter, ReadsTheListAsRsyncReadsAnExcludeFrom) {
    expectDecisions({
        // Comments are whole lines only; spaces belong to the pattern.
        {"#x\n;x\n", "#x", kFile, false},
        {"#x\n;x\n", ";x", kFile, false},
        {" #x\n", " #x", kFile, true},
        {"- #x\n", "#x", kFile, true},
        {"f \n", "f", kFile, false},
        {"f \n", "f ", kFile, true},
        {" f\n", " f", kFile, true},
        // A carriage return ends a line too; the last line needs no end.
        {"g\r\nh\n", "g", kFile, true},
        {"g\rh", "h", kFile, true},
        // Only "- " and "+ " are prefixes, one space each.
        {"-  x\n", " x", kFile, true},
        {"-x\n", "-x", kFile, true},
        {"-\n", "-", kFile, true},
        {"-/ x\n", "-/ x", kFile, true},
        {"+_x\n", "+_x", kFile, true},
        {"+ x\n- x\n", "x", kFile, false},
        {"x\n+ x\n", "x", kFile, true},
        // A lone "!" clears every rule before it, the program's folder too.
        {"x\n!\ny\n", "x", kFile, false},
        {"x\n!\ny\n", "y", kFile, true},
        {"!\r\n", "opt/lumaport/pwd.txt", kFile, false},
        {"! \n", "! ", kFile, true},
        {"- !\n", "!", kFile, true},
        {"", "opt/lumaport", kDir, true},
        {"", "opt/lumaport/pwd.txt", kFile, true},
        {"", "opt/lumaport2", kDir, false},
        {"", "srv/opt/lumaport", kDir, false},
        {"", "", kDir, false},
        {"*\n", "", kDir, false},
    });
}

TEST(JournalFilter, MatchesEachFormOfPatternWhereRsyncDoes) {
    expectDecisions({
        // No "/": the last name, at any depth.
        {"b\n", "b", kFile, true},
        {"b\n", "a/b", kDir, true},
        {"b\n", "a/bb", kFile, false},
        // Directories above a path are met as directories, top-down.
        {"b\n", "a/b/c", kFile, true},
        {"b/\n", "a/b/c", kFile, true},
        {"b/\n", "a/b", kFile, false},
        {"b/\n", "a/b", kGone, true},
        {"+ b/\n- b\n", "b", kDir, false},
        {"+ b/\n- b\n", "b", kFile, true},
        {"+ b/\n- b\n", "b", kGone, true},
        // A leading "/" anchors at the tree's root.
        {"/b/\n", "b", kDir, true},
        {"/b/\n", "a/b", kDir, false},
        {"/a/b\n", "a/b", kFile, true},
        {"/a/b\n", "x/a/b", kFile, false},
        // An inner "/": as many trailing names, whole names only.
        {"a/b\n", "x/a/b", kFile, true},
        {"a/b\n", "x/xa/b", kFile, false},
        {"a/b\n", "b", kFile, false},
        {"*/b\n", "b", kDir, false},
        {"*/b\n", "x/a/b", kFile, true},
        {"/*/b\n", "x/a/b", kFile, false},
        {"a/*\n", "x/a/y", kFile, true},
        {"a/*\n", "x/a", kDir, false},
        // Only one trailing "/" goes; "/" alone matches nothing.
        {"a//\n", "a", kDir, false},
        {"/\n", "a", kFile, false},
        {"//\n", "a", kDir, false},
        // "**" crosses "/"; unanchored, it may start at any name, and first
        // in the pattern it also takes the top.
        {"**/f\n", "f", kFile, true},
        {"**/f\n", "a/b/f", kFile, true},
        {"/**/f\n", "f", kFile, false},
        {"/**/f\n", "a/f", kFile, true},
        {"**c\n", "a/bc", kFile, true},
        {"a**\n", "x/ab/c", kFile, true},
        {"a**\n", "x/ba", kFile, false},
        {"a/**\n", "x/a/b/c", kFile, true},
        {"a/**\n", "a", kDir, false},
        {"/a/**/c\n", "a/c", kFile, false},
        {"/a/**/c\n", "a/b/c", kFile, true},
        {"/a/**/c\n", "d/a/b/c", kFile, false},
        // "dir/***": the directory and all in it, not a file of that name.
        {"b/***\n", "a/b", kDir, true},
        {"b/***\n", "a/b", kFile, false},
        {"b/***\n", "b/c", kFile, true},
        {"/f/***\n", "f", kFile, false},
        {"b/***/\n", "b", kDir, true},
    });
}

TEST(JournalFilter, ReadsWildcardsAndBackslashesAsRsyncDoes) {
    expectDecisions({
        // A backslash is an escape only in a pattern with a wildcard.
        {"a\\b\n", "a\\b", kFile, true},
        {"a\\*b\n", "a*b", kFile, true},
        {"a\\*b\n", "a\\*b", kFile, false},
        {"a\\\\*b\n", "a\\xb", kFile, true},
        {"a\\b*\n", "ab", kFile, true},
        {"a\\b*\n", "a\\b", kFile, false},
        {"x\\[y]\n", "x[y]", kFile, true},
        {"q\\\n", "q\\", kFile, true},
        // A trailing backslash, an unclosed "[" or an unknown class: rsync
        // matches nothing with the pattern.
        {"q*\\\n", "q\\", kFile, false},
        {"x[y\n", "x[y", kFile, false},
        {"[!]\n", "!", kFile, false},
        {"[[:foo:]]\n", "f", kFile, false},
        {"[[:alpha:]\n", "a", kFile, false},
        // "?" and classes take one byte, never "/".
        {"?\n", "a", kFile, true},
        {"?\n", "\xc3\xa9", kFile, false},
        {"[\x80-\xff][\x80-\xff]\n", "\xc3\xa9", kFile, true},
        {"x?a\n", "x/a", kFile, false},
        {"/x[/]a/y\n", "x/a/y", kFile, false},
        {"/x[!b]a/y\n", "x/a/y", kFile, false},
        {"x[y]\n", "xy", kFile, true},
        {"[!a]\n", "b", kFile, true},
        {"[!a]\n", "a", kFile, false},
        {"[^a]\n", "a", kFile, false},
        {"[]a]\n", "]", kFile, true},
        {"[!]a]\n", "]", kFile, false},
        {"[!]a]\n", "b", kFile, true},
        {"[\\]]\n", "]", kFile, true},
        {"[[]\n", "[", kFile, true},
        {"[a-]\n", "-", kFile, true},
        {"[-a]\n", "-", kFile, true},
        {"[a-c-]\n", "-", kFile, true},
        {"[a-c]\n", "b", kFile, true},
        {"[a-c]\n", "d", kFile, false},
        // An empty range keeps its start.
        {"[b-a]\n", "b", kFile, true},
        {"[b-a]\n", "a", kFile, false},
        {"[[:alpha:]]\n", "A", kFile, true},
        {"[[:alpha:]]\n", "1", kFile, false},
        {"[[:upper:][:digit:]]\n", "1", kFile, true},
        {"[[:punct:]]\n", "^", kFile, true},
        {"[[:space:]]\n", " ", kFile, true},
        // "[:" without ":]" before the next "]" is a plain "[".
        {"[[:alpha]\n", "[", kFile, true},
        {"[[:alpha]\n", "b", kFile, false},
        {"[:alpha:]\n", "a", kFile, true},
        {"[:alpha:]\n", "b", kFile, false},
    });
}

TEST(JournalFilter, DecidesTheDeliveredListAndCommonAdminLists) {
    const std::string delivered =
        lumaport::testsupport::readText(std::string(LUMAPORT_SOURCE_DIR) + "/dist/rsync_excludes_linux.txt");
    ASSERT_FALSE(delivered.empty());
    const JournalFilter filter("/", "/opt/lumaport", delivered);
    EXPECT_EQ(filter.unsure(), std::nullopt);
    struct Case {
        const char* rel;
        JournalFilter::Kind kind;
        bool excluded;
    };
    const Case cases[] = {
        {"proc", kDir, false},
        {"proc/1/status", kFile, true},
        {"var/run", kGone, false},
        {"var/run/x.pid", kFile, true},
        {"tmp/.X11-unix", kDir, true},
        {"home/lost+found", kDir, true},
        {"lost+found", kFile, false},
        {"swap.img", kFile, true},
        {"var/swapfile", kFile, false},
        {"etc/udev/rules.d/70-persistent-net.rules", kFile, true},
        {"etc/udev/rules.d/80-x.rules", kFile, false},
        {"opt/lumaport/log", kFile, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter.excluded(c.rel, c.kind), c.excluded) << c.rel;
    }
    expectDecisions({
        {"/var/lib/mysql/\n", "var/lib/mysql/ibdata1", kFile, true},
        {"/var/lib/mysql/\n", "var/lib/mysql", kFile, false},
        {"/var/lib/mysql/\n", "srv/var/lib/mysql/x", kFile, false},
        {"var/lib/mysql/\n", "srv/var/lib/mysql/x", kFile, true},
        {"*.swp\n", "home/u/.notes.swp", kFile, true},
        {"+ /tmp/keep\n/tmp/*\n", "tmp/keep", kFile, false},
        {"+ /tmp/keep\n/tmp/*\n", "tmp/keep/x", kFile, false},
        {"+ /tmp/keep\n/tmp/*\n", "tmp/other", kFile, true},
        {"/srv/[!k]*\n", "srv/kept", kDir, false},
        {"/srv/[!k]*\n", "srv/data/x", kFile, true},
        {"/home/*/.cache/\n", "home/u/.cache/x", kFile, true},
        {"/home/*/.cache/\n", "home/u/x/.cache/y", kFile, false},
    });
}

TEST(JournalFilter, SaysWhichRuleItCannotFollow) {
    struct Case {
        const char* programDir;
        std::string list;
        std::optional<std::string> unsure;
    };
    const Case cases[] = {
        {"/opt/lumaport", "/proc/*\n- /x\n+ /y\n!\n", std::nullopt},
        // rsync refuses the whole list.
        {"/opt/lumaport", "/proc/*\n- \n", "the exclude list's rule \"- \" cannot be followed"},
        {"/opt/lumaport", "+ \n", "the exclude list's rule \"+ \" cannot be followed"},
        {"/opt/lumaport", std::string("a\0b\n", 4), "the exclude list's rule \"a\\x00b\" cannot be followed"},
        {"/opt/lumaport", std::string(5000, 'x') + "\n",
         "the exclude list's rule \"" + std::string(60, 'x') + "...\" cannot be followed"},
        {"opt", "", "the program's folder \"opt\" is not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.substr(0, 40));
        EXPECT_EQ(JournalFilter("/", c.programDir, c.list).unsure(), c.unsure);
    }
}

TEST(JournalFilter, EscapesTheWildcardsOfTheProgramsFolder) {
    const JournalFilter filter("/", "/opt/lu*[1]", "");
    EXPECT_TRUE(filter.excluded("opt/lu*[1]/log", kFile));
    EXPECT_FALSE(filter.excluded("opt/luma1/log", kFile));
    const JournalFilter backslash("/", "/opt/a\\b", "");
    EXPECT_TRUE(backslash.excluded("opt/a\\b", kDir));
    EXPECT_FALSE(backslash.excluded("opt/ab", kDir));
}

TEST(JournalFilter, KnowsAFolderWhoseEveryNameIsExcluded) {
    struct Case {
        const char* list;
        const char* rel;
        bool all;
    };
    const Case cases[] = {
        {"/proc/*\n", "proc", true},
        {"/proc/*\n", "proc/1", true},
        {"/proc/*\n", "", false},
        {"/proc/*\n", "sys", false},
        {"/tmp/**\n", "tmp", true},
        {"tmp/*\n", "var/tmp", true},
        {"/tmp/***\n", "tmp", true},
        {"*\n", "", true},
        {"/tmp/*/\n", "tmp", false},
        {"/srv/[!k]*\n", "srv", false},
        {"/home/*/.cache/\n", "home/u", false},
        {"- /x\n/tmp/*\n", "tmp", true},
        // An include that may take a name back keeps the folder's content.
        {"+ /tmp/keep\n/tmp/*\n", "tmp", false},
        {"+ *.conf\n/etc/*\n", "etc", false},
        {"+ */\n- *\n", "x", false},
        // One that cannot does not.
        {"+ /var/x\n/tmp/*\n", "tmp", true},
        {"+ /tmp/a/b\n/tmp/*\n", "tmp", true},
        {"+ /tmp/**/x\n/tmp/*\n", "tmp", true},
        {"+ /tmp/[!a-z]x\n/tmp/*\n", "tmp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "list \"" << c.list << "\", folder \"" << c.rel << "\"");
        EXPECT_EQ(JournalFilter("/", "/opt/lumaport", c.list).excludesAllUnder(c.rel), c.all);
    }
}

TEST(JournalFilter, RelativeOnlyInsideTheTree) {
    const JournalFilter root("/", "/opt/lumaport", "");
    EXPECT_EQ(root.relative("/etc/hosts"), "etc/hosts");
    EXPECT_EQ(root.relative("/"), "");
    const JournalFilter tree("/srv/tree/", "/opt/lumaport", "");
    EXPECT_EQ(tree.relative("/srv/tree"), "");
    EXPECT_EQ(tree.relative("/srv/tree/a/b"), "a/b");
    EXPECT_EQ(tree.relative("/srv/treehouse/a"), std::nullopt);
    EXPECT_EQ(tree.relative("/srv"), std::nullopt);
    EXPECT_EQ(tree.relative("relative/path"), std::nullopt);
}

// /proc and /tmp are copied as folders, but nothing in them is: no mark.
TEST(JournalFilter, MountsThatNeedAMark) {
    const JournalFilter filter("/", "/opt/lumaport", "/proc/*\n/tmp/*\n/srv/scratch/\n");
    const std::string mountinfo =
        "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "23 22 0:21 / /proc rw shared:12 - proc proc rw\n"
        "24 22 0:22 / /tmp rw shared:13 - tmpfs tmpfs rw\n"
        "25 22 252:17 / /srv/data\\040disk rw shared:14 - xfs /dev/vdb1 rw\n"
        "26 22 252:33 / /home rw - ext4 /dev/vdc1 rw\n"
        "27 22 252:49 / /srv/scratch rw - ext4 /dev/vdd1 rw\n";
    const std::vector<TreeMount> want = {
        {"/", "252:1", "ext4", "22"}, {"/srv/data disk", "252:17", "xfs", "25"}, {"/home", "252:33", "ext4", "26"}};
    EXPECT_EQ(treeMounts(mountinfo, filter), want);
    EXPECT_EQ(unmarkedMountPoints(mountinfo, filter), (std::vector<std::string>{"proc", "tmp"}));
    const JournalFilter tree("/srv", "/opt/lumaport", "");
    EXPECT_EQ(treeMounts(mountinfo, tree), (std::vector<TreeMount>{{"/srv/data disk", "252:17", "xfs", "25"},
                                                                   {"/srv/scratch", "252:49", "ext4", "27"}}));
}

// A program folder reached through a link: the watch names its files by
// the real path, which must stay out as surely as the path it was started
// from.
TEST(JournalFilter, ProgramFolderIsExcludedUnderEachOfItsNames) {
    const JournalFilter filter("/", std::vector<std::string>{"/opt/lumaport", "/data/tools/lumaport"}, "");
    EXPECT_TRUE(filter.excluded("opt/lumaport/user.json", JournalFilter::Kind::other));
    EXPECT_TRUE(filter.excluded("data/tools/lumaport/user.json", JournalFilter::Kind::other));
    EXPECT_FALSE(filter.excluded("data/tools/other", JournalFilter::Kind::other));
}
