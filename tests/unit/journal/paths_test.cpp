#include "journal/paths.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <map>
#include <string>
#include <vector>

#include "journal/filter.h"
#include "journal/watch.h"

using namespace lumaport::journal;

namespace {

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

namespace {

// The tree as a table of names and their lstat.
class FakeTree : public TreeLook {
public:
    explicit FakeTree(std::map<std::string, struct stat> names) : names_(std::move(names)) {}
    std::optional<struct stat> lstat(const std::string& rel) const override {
        const auto found = names_.find(rel);
        return found == names_.end() ? std::nullopt : std::optional(found->second);
    }
    void walk(const std::string& rel, Depth depth,
              const std::function<void(const std::string&, const struct stat&)>& each) const override {
        const std::string prefix = rel.empty() ? "" : rel + "/";
        for (const auto& [name, st] : names_) {
            const bool below = !name.empty() && name.starts_with(prefix) && name != rel;
            if (below && (depth == Depth::all || name.find('/', prefix.size()) == std::string::npos)) {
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
    // The root has a run of its own: the flat run copies whatever the quick
    // check says, which would send every file directly in the root.
    EXPECT_EQ(split(lists.flat), (std::vector<std::string>{"etc/hosts", "etc/was-dir", "old", "var/gone"}));
    EXPECT_TRUE(lists.root);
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
        {"c", fileStat(S_IFREG, 9, 1)},
        {"keep", fileStat(S_IFDIR)},
        {"keep/s", fileStat(S_IFREG, 11, 2)},
        {"keep/y", fileStat(S_IFREG, 12, 2)},
        // A new folder holding a second name of keep/s; a renamed one
        // holding the other name of keep/y; one holding both of its names.
        {"n", fileStat(S_IFDIR)},
        {"n/s2", fileStat(S_IFREG, 11, 2)},
        // A file directly in the root with a second name elsewhere.
        {"top", fileStat(S_IFREG, 14, 2)},
        {"keep/top2", fileStat(S_IFREG, 14, 2)},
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
        // Both names listed, but in the two runs of a pass, which cannot
        // join them.
        {{{"n", true}, {"keep/s", false}}, "/keep/s"},
        // rsync sends the names directly in "." with it, in the root's own
        // run; a name of the root listed as changed is in the flat run too.
        {{{"", false}}, "/top"},
        {{{"", false}, {"keep/top2", false}}, "/top"},
        {{{"", false}, {"top", false}}, "/top"},
        {{{"d", false}, {"e", true}, {"e/x", false}}, "/e/x"},
        {{{"both", true}, {"both/p", false}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changed.begin()->first);
        EXPECT_EQ(listsOf(c.changed, tree).linkedElsewhere, c.linkedElsewhere);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The bound counts what the allocator really hands out, never less: long
// names take an allocation of their own beside the map's node.
TEST(JournalPaths, CountAtLeastTheHeapTheyTake) {
    // Big blocks (the bucket array) are mapped on their own.
    const auto heap = [] {
        const struct mallinfo2 m = ::mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    for (const std::size_t length : {8U, 40U, 200U}) {
        SCOPED_TRACE(length);
        const std::size_t before = heap();
        JournalPaths paths;
        for (int i = 0; i < 20000; ++i) {
            std::string name = "srv/" + std::to_string(i) + "/";
            name.resize(length, 'x');
            paths.add(name, false);
        }
        const std::size_t used = heap() - before;
        EXPECT_GE(paths.bytes(), used);
        if constexpr (sizeof(void*) == 8) {
            EXPECT_LE(paths.bytes(), used * 3 / 2);
        }
    }
}
#endif
