/*
 * Tests how facts about the source system are gathered. FactsFixture points the release-file glob
 * into a fresh directory, starts with no tool on PATH and a fake command table, and restores the
 * paths and run state when it goes away. OS type and version come from an LSB tool or, failing
 * that, from release files parsed as key=value text. The kernel version comes from uname and
 * grubby, and file system types and mount points from findmnt. The data-disk list is written back
 * into the global user config, and used space comes from df and du.
 */
#include "inspect/system_facts.h"

#include <gtest/gtest.h>

#include "config/state.h"
#include "main/state.h"
#include "support/capture.h"
#include "support/exit.h"
#include "support/fakes.h"
#include "support/files.h"

using namespace lumaport::inspect;
using lumaport::config::gUserConfig;
using lumaport::config::StrMap;
using lumaport::config::Tree;
using namespace lumaport::testsupport;

namespace {

// Fixed paths pointed into a fresh directory, no LSB tool on PATH, fake
// command output; everything restored afterwards.
struct FactsFixture {
    TempDir dir;
    SystemPaths saved = systemPaths();
    // An empty list puts no tool on PATH; a test that needs one layers another FakeTools over it.
    FakeTools tools{{}};
    FakeCommands commands;
    // Any file under etc whose name ends in "release" is read.
    FactsFixture() { systemPaths().releaseGlob = dir.file("etc/*release"); }
    ~FactsFixture() {
        systemPaths() = saved;
        lumaport::run::resetRunStateForTests();
    }
};

// Builds the expected map under the two keys getSystemInfo fills.
StrMap facts(const std::string& type, const std::string& version) {
    return {{"SysInfo.OsType", type}, {"SysInfo.OsVersion", version}};
}

}  // namespace

// When either LSB tool is found, its Distributor ID and Release values are taken after the tab,
// and os-release is not consulted.
TEST(SystemInfo, LsbToolLinesGiveBothFactsTrimmed) {
    for (const char* tool : {"lsb_release", "lsb-release"}) {
        SCOPED_TRACE(tool);
        FactsFixture f;
        FakeTools lsb({tool});
        f.dir.write("etc/os-release", "ID=ignored\n");
        f.commands.on(std::string(tool) + " -a",
                      "LSB Version:\tcore-4.1\nDistributor ID:\tCentOS\nDescription:\tCentOS Linux release 7.9\n"
                      "Release:\t7.9.2009\nCodename:\tCore\n");
        EXPECT_EQ(getSystemInfo(), facts("CentOS", "7.9.2009"));
    }
}

TEST(SystemInfo, ReleaseFilesWithoutLsbTool) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        StrMap expected;
    };
    // A single line without '=' becomes the type and leaves the version unknown. os-release gives
    // ID and VERSION_ID with quotes kept. DISTRIB_ID and DISTRIB_RELEASE are taken over
    // descriptions. Files are tried in glob order, and an empty first one is skipped.
    const Case cases[] = {
        {"single line without =",
         {{"centos-release", "CentOS Linux release 7.9.2009 (Core)\n"}},
         facts("CentOS Linux release 7.9.2009 (Core)", "unknown")},
        {"os-release keeps quotes",
         {{"os-release",
           "NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nID=ubuntu\nID_LIKE=debian\n"
           "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n"}},
         facts("ubuntu", "\"22.04\"")},
        {"lsb file, identifiers win over descriptions",
         {{"lsb-release",
           "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=jammy\nDISTRIB_DESCRIPTION=\"Ubuntu 22.04\"\n"}},
         facts("Ubuntu", "22.04")},
        {"last line without line feed", {{"os-release", "ID=alpine\nVERSION_ID=3.19.1"}}, facts("alpine", "3.19.1")},
        {"empty first file is skipped",
         {{"a-release", ""}, {"b-release", "ID=debian\nVERSION_ID=12\n"}},
         facts("debian", "12")},
        {"no release file", {}, facts("unknown", "unknown")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FactsFixture f;
        for (const auto& [name, content] : c.files) {
            f.dir.write(std::string("etc/") + name, content);
        }
        EXPECT_EQ(getSystemInfo(), c.expected);
        // Without an LSB tool, no command is run at all.
        EXPECT_TRUE(f.commands.calls().empty());
    }
}

TEST(ConfigFromBuf, CutsAtEqualsSignsAndKeepsEverythingElse) {
    struct Case {
        const char* text;
        StrMap expected;
    };
    // The key ends at the first '=' and the value at the next one. Spaces and a carriage return
    // stay in the value, and a later duplicate key overwrites an earlier one. Text without any '='
    // maps "all" to its first line, and empty text gives "all" as empty.
    const Case cases[] = {
        {"a=b=c\nd= e \r\nplain\n", {{"a", "b"}, {"d", " e \r"}}},
        {"k=1\nk=2", {{"k", "2"}}},
        {"first line\nsecond line\n", {{"all", "first line"}}},
        {"", {{"all", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(getConfigFromBuf(c.text), c.expected);
    }
}

TEST(ConfigFromFile, MissingOrEmptyFileGivesNoMapAndAnErrorLine) {
    TempDir dir;
    const std::string empty = dir.write("empty", "");
    LogCapture log;
    // Both cases fail and log an error line, the missing file before the empty one.
    EXPECT_FALSE(getConfigFromFile(dir.file("missing")).ok());
    EXPECT_FALSE(getConfigFromFile(empty).ok());
    EXPECT_EQ(log.text(), "[ERROR] Cannot open " + dir.file("missing") + ".\n[ERROR] " + empty + " is empty file.\n");
}

TEST(ConfigFromFile, ReadsOnlyTheFirstMebibyte) {
    TempDir dir;
    // "a=" plus 2^20 - 2 bytes fills exactly the first mebibyte, so its newline and the late line
    // lie beyond the read. The first line still counts although its newline is cut off.
    const std::string path = dir.write("big", "a=" + std::string((1 << 20) - 2, 'x') + "\nlate=1\n");
    EXPECT_EQ(getConfigFromFile(path).value, (StrMap{{"a", std::string((1 << 20) - 2, 'x')}}));
}

TEST(KernelVersion, NextBootKernelFromGrubbyWinsWhenItDiffers) {
    struct Case {
        const char* grubbyOut;
        int grubbyStatus;
        const char* expected;
        const char* grubbyError;
    };
    // uname's answer is trimmed of its leading space. A grubby path /boot/vmlinuz-<version> wins
    // whether or not it matches. A failed status, empty output or a path not of that form falls
    // back to uname, with the given error.
    const Case cases[] = {
        {"/boot/vmlinuz-5.14.0-362.el9\n", 0, "5.14.0-362.el9", ""},
        {"/boot/vmlinuz-5.14.0-70.el9\n", 0, "5.14.0-70.el9", ""},
        {"", 999, "5.14.0-70.el9", "execute grubby failed"},
        {"", 0, "5.14.0-70.el9", "no match"},
        {"/boot/efi/vmlinuz-6.1\n", 0, "5.14.0-70.el9", "bad version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grubbyOut);
        FactsFixture f;
        f.commands.on("uname -r", " 5.14.0-70.el9\n");
        f.commands.on("grubby --default-kernel", c.grubbyOut, c.grubbyStatus);
        EXPECT_EQ(getKernelVersion(), c.expected);
        const auto grubby = getKernelVersionByGrubby();
        EXPECT_EQ(grubby.err ? grubby.err->text : "", c.grubbyError);
    }
}

TEST(FileSystemType, AcceptedTypesInLowerCaseOtherwiseExt3) {
    struct Case {
        const char* findmnt;
        const char* type;
        const char* root;
    };
    const Case cases[] = {
        {"EXT4\n", "ext4", "ext4"}, {"xfs\n", "xfs", "xfs"}, {"btrfs", "btrfs", "btrfs"},
        {"vfat\n", "ext3", "ext3"}, {"", "ext3", "ext3"},    {"overlay\n", "ext3", "ext4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.findmnt);
        FactsFixture f;
        LogCapture log;
        // The mount point is single-quoted for the shell, and an embedded quote is closed, escaped
        // and reopened as '\''.
        f.commands.on("findmnt -o FSTYPE '/mnt/it'\\''s' | sed -n '2p'", c.findmnt);
        f.commands.on("findmnt -o FSTYPE '/' | sed -n '2p'", c.findmnt);
        EXPECT_EQ(getFileSystemTypeByMountPoint("/mnt/it's"), c.type);
        EXPECT_EQ(getRootFileSystemType(), c.root);
        const std::string shown = std::string(c.findmnt).substr(0, std::string(c.findmnt).find('\n'));
        EXPECT_EQ(log.text(), "[INFO] Get FSTYPE of /mnt/it's: " + shown + "\n[INFO] Get FSTYPE of /: " + shown + "\n");
    }
    FactsFixture f;
    // An empty mount point returns an empty type without running any command.
    EXPECT_EQ(getFileSystemTypeByMountPoint(""), "");
    EXPECT_TRUE(f.commands.calls().empty());
}

TEST(MountPoint, KnownWhenFindmntListsATarget) {
    FactsFixture f;
    f.commands.on("findmnt -o TARGET '/data' | sed -n '2p'", "/data\n");
    f.commands.on("findmnt -o TARGET '/data/sub' | sed -n '2p'", "\n");
    EXPECT_TRUE(isMountPoint("/data"));
    // An empty target line means no mount point, and an unregistered command also answers false.
    EXPECT_FALSE(isMountPoint("/data/sub"));
    EXPECT_FALSE(isMountPoint("/elsewhere"));
}

TEST(DataDiskInfo, FillsInTheTypeOfEveryDiskInTheLoadedTree) {
    FactsFixture f;
    // The type is filled in lower case, and the existing "old" value is overwritten. The same list
    // is written back into the global tree.
    gUserConfig.replace(Tree::parse(R"({"DataDisks": [{"Index": 1, "MountPoint": "/data"},
                                        {"Index": 2, "MountPoint": "/logs", "FileSystemType": "old"}]})"));
    f.commands.on("findmnt -o FSTYPE '/data' | sed -n '2p'", "XFS\n");
    f.commands.on("findmnt -o FSTYPE '/logs' | sed -n '2p'", "ext4\n");
    const Tree expected = Tree::parse(R"([{"Index": 1, "MountPoint": "/data", "FileSystemType": "xfs"},
                                          {"Index": 2, "MountPoint": "/logs", "FileSystemType": "ext4"}])");
    EXPECT_EQ(getDataDiskInfo(), expected);
    EXPECT_EQ(gUserConfig.copy()["DataDisks"], expected);
}

TEST(DataDiskInfo, NoDisksGiveAnEmptyListAndLeaveTheTree) {
    // An empty list, null and a missing key all give an empty array, and the tree is left as it
    // was.
    for (const char* text : {R"({"DataDisks": []})", R"({"DataDisks": null})", R"({})"}) {
        SCOPED_TRACE(text);
        FactsFixture f;
        gUserConfig.replace(Tree::parse(text));
        EXPECT_EQ(getDataDiskInfo(), Tree::array());
        EXPECT_EQ(gUserConfig.copy(), Tree::parse(text));
    }
}

TEST(Sizes, UsedSpaceFromDfAndDu) {
    FactsFixture f;
    // df's sum of used blocks is returned as the raw string. du's output for a mount point is
    // parsed as a number, and "12x" is rejected with the parse error. An unregistered command
    // yields 0 with its own error.
    f.commands.on("df | grep -e '^/dev/' | awk '{sum += $3};END {print sum}'", "73400320\n");
    f.commands.on("du '/' -s -k -X rsync_excludes_linux.txt | awk '{print $1}'", "5242880\n");
    f.commands.on("du '/srv/a b' -s -k -X rsync_excludes_linux.txt | awk '{print $1}'", "12x\n");
    EXPECT_EQ(getDiskSize(), "73400320");
    const auto root = getFsSize();
    EXPECT_TRUE(root.ok());
    EXPECT_EQ(root.value, 5242880.0);
    const auto bad = getFsSizeByMountPoint("/srv/a b");
    EXPECT_EQ(bad.err->text, "parse size \"12x\": invalid syntax");
    const auto none = getFsSizeByMountPoint("/nothing");
    EXPECT_EQ(none.value, 0.0);
    EXPECT_EQ(none.err->text, "get size of file system failed");
}
