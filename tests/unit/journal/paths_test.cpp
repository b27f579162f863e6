#include "journal/paths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "journal/filter.h"
#include "journal/watch.h"

using namespace lumaport::journal;

namespace {

// The delivered list's kinds of rules, and the program's folder.
constexpr const char* kExcludes =
    "# comment\n"
    "/proc/*\n"
    "/tmp/*\n"
    "lost+found/\n"
    "/swapfile\n"
    "- /var/cache/apt/*.bin\n"
    "/etc/udev/rules.d/70-persistent-net.rules\n"
    "*.swp\n"
    "etc/*.old\n"
    "/srv/a\\*b\n";

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < list.size()) {
        const auto end = list.find('\0', start);
        out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

struct stat fileStat(mode_t mode, ino_t ino = 0, nlink_t links = 1) {
    struct stat st {};
    st.st_mode = mode;
    st.st_ino = ino;
    st.st_nlink = links;
    st.st_dev = 1;
    return st;
}

}  // namespace

TEST(JournalFilter, DropsOnlyWhatRsyncSurelyExcludes) {
    const JournalFilter filter("/", "/opt/lumaport", kExcludes);
    struct Case {
        const char* rel;
        bool excluded;
    };
    const Case cases[] = {
        {"etc/passwd", false},
        {"proc", false},  // the mount point itself is copied
        {"proc/1/status", true},
        {"tmp/x", true},
        {"tmp", false},
        {"opt/lumaport", true},
        {"opt/lumaport/log", true},
        {"opt/lumaport2/x", false},
        {"opt", false},
        {"home/lost+found/x", true},
        // A name that may be a file: a rule for directories only is left to
        // rsync.
        {"home/lost+found", false},
        {"swapfile", true},
        {"var/swapfile", false},
        {"var/cache/apt/pkgcache.bin", true},
        {"etc/udev/rules.d/70-persistent-net.rules", true},
        {"home/u/.notes.swp", true},
        // Unanchored with a "/", or with an escape: rsync's own business.
        {"etc/passwd.old", false},
        {"srv/a*b", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter.excluded(c.rel, JournalFilter::Kind::other), c.excluded) << c.rel;
    }
    // An include rule may take back what an exclude left out: only the
    // program's folder stays sure.
    const JournalFilter withInclude("/", "/opt/lumaport", "+ /tmp/keep\n/tmp/*\n");
    EXPECT_FALSE(withInclude.excluded("tmp/keep", JournalFilter::Kind::other));
    EXPECT_FALSE(withInclude.excluded("tmp/other", JournalFilter::Kind::other));
    EXPECT_TRUE(withInclude.excluded("opt/lumaport/log", JournalFilter::Kind::other));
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

TEST(JournalFilter, MountsThatNeedAMark) {
    const JournalFilter filter("/", "/opt/lumaport", kExcludes);
    const std::string mountinfo =
        "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "23 22 0:21 / /proc rw shared:12 - proc proc rw\n"
        "24 22 0:22 / /tmp rw shared:13 - tmpfs tmpfs rw\n"
        "25 22 252:17 / /srv/data\\040disk rw shared:14 - xfs /dev/vdb1 rw\n"
        "26 22 252:33 / /home rw - ext4 /dev/vdc1 rw\n";
    const std::vector<TreeMount> want = {
        {"/", "252:1", "ext4", "22"}, {"/srv/data disk", "252:17", "xfs", "25"}, {"/home", "252:33", "ext4", "26"}};
    EXPECT_EQ(treeMounts(mountinfo, filter), want);
    const JournalFilter tree("/srv", "/opt/lumaport", "");
    EXPECT_EQ(treeMounts(mountinfo, tree), (std::vector<TreeMount>{{"/srv/data disk", "252:17", "xfs", "25"}}));
}

namespace {

// The tree as a table of names and their lstat.
class FakeTree : public TreeLook {
public:
    explicit FakeTree(std::map<std::string, struct stat> names) : names_(std::move(names)) {}
    std::optional<struct stat> lstat(const std::string& rel) const override {
        const auto found = names_.find(rel);
        return found == names_.end() ? std::nullopt : std::optional(found->second);
    }
    void walk(const std::string& rel,
              const std::function<void(const std::string&, const struct stat&)>& each) const override {
        for (const auto& [name, st] : names_) {
            if (name.starts_with(rel + "/")) {
                each(name, st);
            }
        }
    }

private:
    std::map<std::string, struct stat> names_;
};

PassLists listsOf(std::initializer_list<std::pair<const char*, bool>> changed, const FakeTree& tree) {
    JournalPaths paths;
    for (const auto& [rel, whole] : changed) {
        paths.add(rel, whole);
    }
    return buildPassLists(paths, tree);
}

}  // namespace

TEST(JournalLists, CoverEveryKindOfChangeOnce) {
    JournalPaths paths;
    // A changed file, the tree's root itself, a created directory with a
    // file in it, a renamed directory (old name gone, new name whole), and a
    // removed directory with the names removed in it.
    for (const char* rel : {"etc/hosts", "", "srv/new/file", "var/gone/a", "var/gone/sub/b", "var/gone", "old"}) {
        paths.add(rel, false);
    }
    paths.add("srv/new", true);
    paths.add("renamed", true);
    paths.add("etc/hosts", false);
    // Marked whole but a file now: copied as a name.
    paths.add("etc/was-dir", true);
    const FakeTree tree({
        {"", fileStat(S_IFDIR)},
        {"etc", fileStat(S_IFDIR)},
        {"etc/hosts", fileStat(S_IFREG)},
        {"etc/was-dir", fileStat(S_IFREG)},
        {"srv", fileStat(S_IFDIR)},
        {"srv/new", fileStat(S_IFDIR)},
        {"srv/new/file", fileStat(S_IFREG)},
        {"renamed", fileStat(S_IFDIR)},
        {"var", fileStat(S_IFDIR)},
    });
    const PassLists lists = buildPassLists(paths, tree);
    EXPECT_EQ(split(lists.flat), (std::vector<std::string>{".", "etc/hosts", "etc/was-dir", "old", "var/gone"}));
    EXPECT_EQ(split(lists.whole), (std::vector<std::string>{"renamed", "srv/new"}));
    EXPECT_EQ(lists.count, 7U);
    EXPECT_EQ(lists.linkedElsewhere, std::nullopt);
}

TEST(JournalLists, APathBelowAFolderThatIsNoLongerOneBecomesThatFolder) {
    // The database moved to a data disk and a link left in its place; an
    // application folder turned into a file; a folder gone under a link.
    const FakeTree tree({
        {"", fileStat(S_IFDIR)},
        {"var", fileStat(S_IFDIR)},
        {"var/lib", fileStat(S_IFDIR)},
        {"var/lib/mysql", fileStat(S_IFLNK)},
        // What lstat of a whole path would find through the link.
        {"var/lib/mysql/ibdata1", fileStat(S_IFREG)},
        {"var/lib/mysql/db", fileStat(S_IFDIR)},
        {"var/lib/mysql/db/t.ibd", fileStat(S_IFREG)},
        {"data", fileStat(S_IFDIR)},
        {"data/mysql", fileStat(S_IFDIR)},
        {"data/mysql/ibdata1", fileStat(S_IFREG)},
        {"app", fileStat(S_IFREG)},
    });
    const PassLists lists = listsOf({{"var/lib/mysql/ibdata1", false},
                                     {"var/lib/mysql/db/t.ibd", false},
                                     {"var/lib/mysql/db", true},
                                     {"data/mysql", true},
                                     {"app/config/x", false},
                                     {"gone/under/link", false}},
                                    tree);
    EXPECT_EQ(split(lists.flat), (std::vector<std::string>{"app", "gone", "var/lib/mysql"}));
    EXPECT_EQ(split(lists.whole), (std::vector<std::string>{"data/mysql"}));
    EXPECT_EQ(lists.linkedElsewhere, std::nullopt);
}

TEST(JournalLists, GoneNamesAreDeletedFromTheHighestGoneDirectory) {
    const FakeTree tree({{"", fileStat(S_IFDIR)}, {"a", fileStat(S_IFDIR)}});
    EXPECT_EQ(split(listsOf({{"a/b/c/file", false}}, tree).flat), (std::vector<std::string>{"a/b"}));
}

TEST(JournalLists, AHardLinkWithNamesOutsideTheListsNeedsAFullPass) {
    const FakeTree tree({
        {"", fileStat(S_IFDIR)},
        {"a", fileStat(S_IFREG, 7, 2)},
        {"b", fileStat(S_IFREG, 7, 2)},
        {"c", fileStat(S_IFREG, 9, 3)},
        {"keep", fileStat(S_IFDIR)},
        {"keep/s", fileStat(S_IFREG, 11, 2)},
        {"keep/y", fileStat(S_IFREG, 12, 2)},
        // A new folder holding a second name of keep/s; a renamed one
        // holding the other name of keep/y; one holding both of its names.
        {"n", fileStat(S_IFDIR)},
        {"n/s2", fileStat(S_IFREG, 11, 2)},
        {"e", fileStat(S_IFDIR)},
        {"e/x", fileStat(S_IFREG, 12, 2)},
        {"both", fileStat(S_IFDIR)},
        {"both/p", fileStat(S_IFREG, 13, 2)},
        {"both/q", fileStat(S_IFREG, 13, 2)},
    });
    struct Case {
        std::initializer_list<std::pair<const char*, bool>> changed;
        std::optional<std::string> linkedElsewhere;
    };
    const Case cases[] = {
        {{{"a", false}, {"b", false}}, std::nullopt},
        {{{"a", false}, {"c", false}}, "/a"},
        {{{"n", true}}, "/n/s2"},
        {{{"n", true}, {"keep/s", false}}, std::nullopt},
        {{{"d", false}, {"e", true}, {"e/x", false}}, "/e/x"},
        {{{"both", true}, {"both/p", false}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changed.begin()->first);
        EXPECT_EQ(listsOf(c.changed, tree).linkedElsewhere, c.linkedElsewhere);
    }
}
