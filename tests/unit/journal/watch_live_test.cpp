#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "journal/watch.h"
#include "support/files.h"
#include "support/prerequisite.h"

using namespace lumaport::journal;
using lumaport::testsupport::TempDir;
using lumaport::testsupport::writeText;
namespace fs = std::filesystem;

namespace {

std::map<std::string, bool> taken(JournalWatch& watch) {
    const JournalPaths paths = watch.take();
    return {paths.paths().begin(), paths.paths().end()};
}

}  // namespace

// The kernel side against a real file system: what a change reports, what
// the filter drops, and that take() has every change made before it.
TEST(JournalWatch, ReportsEveryKindOfChangeInTheTreeAndNothingElse) {
    TempDir outside;
    TempDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "prog");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "old/sub");
    writeText(root / "file", "a");
    writeText(root / "gone", "g");
    JournalWatch watch(root.string(), JournalFilter(root.string(), "/prog", "/tmp/*\n"), 1 << 20);
    if (auto why = watch.failure()) {
        GTEST_SKIP() << "no journal here: " << *why;
    }
    // The tree's root is in every take.
    const std::map<std::string, bool> nothing = {{"", false}};
    EXPECT_EQ(taken(watch), nothing);

    writeText(root / "file", "changed");
    writeText(root / "new", "n");
    fs::remove(root / "gone");
    fs::create_directories(root / "made/deep");
    fs::rename(root / "old", root / "moved");
    fs::permissions(root / "moved/sub", fs::perms::owner_all);
    ASSERT_EQ(::setxattr((root / "new").c_str(), "user.k", "v", 1, 0), 0);
    // Dropped: the program's folder, an excluded path, another tree.
    writeText(root / "prog/log", "x");
    writeText(root / "tmp/x", "x");
    writeText(outside.path() / "x", "x");

    // The folder of a name made or removed changed its times (the root, and
    // the folder of an excluded name): it is copied.
    const std::map<std::string, bool> want = {
        {"", false},    {"file", false},     {"new", false}, {"gone", false}, {"made", true},
        {"tmp", false}, {"made/deep", true}, {"old", false}, {"moved", true}, {"moved/sub", false},
    };
    EXPECT_EQ(taken(watch), want);
    EXPECT_EQ(watch.failure(), std::nullopt);
    EXPECT_EQ(taken(watch), nothing);
}

// Writes that raise no event before the file is closed: through a shared
// mapping, or (like native AIO) on a descriptor that stays open. A file
// open only for reading is not listed.
TEST(JournalWatch, FilesHeldOpenForWritingAreInEveryTake) {
    TempDir dir;
    const fs::path root = dir.path();
    for (const char* name : {"mapped", "open", "read", "tmp"}) {
        writeText(root / name, std::string(4096, 'a'));
    }
    JournalWatch watch(root.string(), JournalFilter(root.string(), "/prog", "/tmp\n"), 1 << 20);
    if (auto why = watch.failure()) {
        GTEST_SKIP() << "no journal here: " << *why;
    }
    const int mapped = ::open((root / "mapped").c_str(), O_RDWR | O_CLOEXEC);
    void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0);
    ASSERT_NE(map, MAP_FAILED);
    ::close(mapped);
    const int open = ::open((root / "open").c_str(), O_WRONLY | O_CLOEXEC);
    const int read = ::open((root / "read").c_str(), O_RDONLY | O_CLOEXEC);
    const int excluded = ::open((root / "tmp").c_str(), O_WRONLY | O_CLOEXEC);
    static_cast<char*>(map)[0] = 'b';
    const std::map<std::string, bool> want = {{"", false}, {"mapped", false}, {"open", false}};
    EXPECT_EQ(taken(watch), want);
    EXPECT_EQ(taken(watch), want);
    ::munmap(map, 4096);
    for (const int fd : {open, read, excluded}) {
        ::close(fd);
    }
}

TEST(JournalWatch, AFullMemoryBoundEndsTheJournalForGood) {
    TempDir dir;
    const fs::path root = dir.path();
    JournalWatch watch(root.string(), JournalFilter(root.string(), "/nowhere", ""), 1000);
    if (auto why = watch.failure()) {
        GTEST_SKIP() << "no journal here: " << *why;
    }
    for (int i = 0; i < 50; ++i) {
        writeText(root / ("f" + std::to_string(i)), "x");
    }
    EXPECT_TRUE(taken(watch).empty());
    ASSERT_TRUE(watch.failure());
    EXPECT_TRUE(watch.failure()->starts_with("the journal outgrew its memory bound")) << *watch.failure();
}

namespace {

// An ext4 image mounted at `point` for the test's life (made by mkfs, or
// a byte copy of another, which has the same id).
class ImageMount {
public:
    ImageMount(const fs::path& image, const fs::path& point) : point_(point) {
        fs::create_directories(point);
        ok_ = std::system(("mount -o loop '" + image.string() + "' '" + point.string() + "' 2>/dev/null").c_str()) == 0;
    }
    ~ImageMount() { unmount(); }
    ImageMount(const ImageMount&) = delete;
    ImageMount& operator=(const ImageMount&) = delete;
    bool ok() const { return ok_; }
    void unmount() {
        if (ok_) {
            ok_ = std::system(("umount -l '" + point_.string() + "'").c_str()) != 0;
        }
    }

private:
    fs::path point_;
    bool ok_ = false;
};

bool makeImage(const fs::path& image) {
    return std::system(("truncate -s 4M '" + image.string() + "' && mkfs.ext4 -q '" + image.string() + "' 2>/dev/null")
                           .c_str()) == 0;
}

}  // namespace

// File systems whose changes the journal cannot tell apart or can lose:
// two with one id (a cloned disk), and one unmounted and mounted again,
// whose mark the kernel may drop with it (the watch holds the mount busy,
// so only a lazy unmount gets that far).
TEST(JournalWatch, FileSystemsItCannotFollowEndTheJournal) {
    TempDir images;
    const fs::path first = images.path() / "first.img";
    const fs::path clone = images.path() / "clone.img";
    if (::geteuid() != 0 || !makeImage(first) || !fs::copy_file(first, clone)) {
        LUMAPORT_MISSING_PREREQUISITE("root, mkfs.ext4 and loop devices");
    }
    TempDir dir;
    const fs::path root = dir.path();
    {
        ImageMount a(first, root / "a");
        ImageMount b(clone, root / "b");
        if (!a.ok() || !b.ok()) {
            LUMAPORT_MISSING_PREREQUISITE("loop devices");
        }
        JournalWatch watch(root.string(), JournalFilter(root.string(), "/prog", ""), 1 << 20);
        ASSERT_TRUE(watch.failure());
        EXPECT_EQ(*watch.failure(), "the file systems at " + (root / "a").string() + " and " + (root / "b").string() +
                                        " have the same id, so their changes cannot be told apart");
    }
    ImageMount a(first, root / "a");
    JournalWatch watch(root.string(), JournalFilter(root.string(), "/prog", ""), 1 << 20);
    if (auto why = watch.failure()) {
        GTEST_SKIP() << "no journal here: " << *why;
    }
    a.unmount();
    ImageMount again(first, root / "a");
    writeText(root / "a" / "unseen", "x");
    watch.take();
    ASSERT_TRUE(watch.failure());
    EXPECT_TRUE(*watch.failure() == "a file system was mounted or unmounted in the tree" ||
                *watch.failure() == "a file system of the tree was unmounted")
        << *watch.failure();
}
