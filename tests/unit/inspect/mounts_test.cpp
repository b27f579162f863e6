/*
 * Tests the mount table parser and the exclude-pattern helpers used to decide which directories a
 * copy leaves out. parseMountInfo turns mountinfo lines into mount point and type. isForeignType
 * classifies a file system type. excludedByPatterns holds a path against rsync-style exclude
 * lines. excludeLineFor builds the line for one directory, and that line must match its own path
 * again through excludedByPatterns.
 */
#include "inspect/mounts.h"

#include <gtest/gtest.h>

namespace lumaport::inspect {
namespace {

// The type is the first field after the " - " separator, \040 in the mount point becomes a space,
// and a line without enough fields is dropped, leaving 3 entries.
TEST(Mounts, MountInfoGivesPointAndTypeWithEscapesUndone) {
    const auto mounts = parseMountInfo(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:35 / /srv/my\\040share rw,relatime shared:5 master:2 - nfs4 host:/export rw\n"
        "41 22 0:36 / /mnt/x rw - fuse.sshfs user@host: rw\n"
        "broken line\n");
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[1].point, "/srv/my share");
    EXPECT_EQ(mounts[1].type, "nfs4");
    EXPECT_EQ(mounts[2].type, "fuse.sshfs");
    EXPECT_TRUE(isForeignType("fuse.sshfs"));
    EXPECT_TRUE(isForeignType("tmpfs"));
    EXPECT_FALSE(isForeignType("ext4"));
    EXPECT_FALSE(isForeignType("xfs"));
}

TEST(Mounts, ExcludePatternsThatLeaveADirectoryOut) {
    const std::vector<std::string> shipped = {"# comment", "/proc/*", "/tmp/*", "lost+found/", "/swapfile", ""};
    struct Case {
        const char* path;
        bool excluded;
    };
    const Case cases[] = {
        {"/tmp", true},                                    // its content
        {"/tmp/cache", true},                              // inside a left-out directory
        {"/proc", true},       {"/srv/lost+found", true},  // a bare name at any depth
        {"/srv/cache", false}, {"/tmpdata", false},        // not a prefix of another name
        {"/swapfile2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(excludedByPatterns(c.path, shipped), c.excluded);
    }
    EXPECT_TRUE(excludedByPatterns("/mnt/share", {"/mnt/*"}));
    // A leading "- " marks an exclude rule, "+ " an include, which excludes nothing. A pattern
    // containing a slash but no leading one matches the tail of the path.
    EXPECT_TRUE(excludedByPatterns("/mnt/share", {"- /mnt/share/"}));
    EXPECT_TRUE(excludedByPatterns("/var/lib/docker/overlay2/x/merged", {"docker/overlay2/*"}));
    EXPECT_FALSE(excludedByPatterns("/mnt/share", {"+ /mnt/share/*"}));
}

TEST(Mounts, TheExcludeLineLeavesTheContentOutAndMatchesItsOwnPath) {
    EXPECT_EQ(excludeLineFor("/srv/cache"), "/srv/cache/*");
    // '*', '?' and '[' are escaped with a backslash, and ']' is left as it is.
    EXPECT_EQ(excludeLineFor("/srv/a*b[1]"), "/srv/a\\*b\\[1]/*");
    for (const char* path : {"/srv/cache", "/srv/a*b[1]", "/srv/x?y"}) {
        EXPECT_TRUE(excludedByPatterns(path, {excludeLineFor(path)})) << path;
    }
    // The escaped line matches only the literal name, not what its wildcards would have matched.
    EXPECT_FALSE(excludedByPatterns("/srv/aXb1", {excludeLineFor("/srv/a*b[1]")}));
}

}  // namespace
}  // namespace lumaport::inspect
