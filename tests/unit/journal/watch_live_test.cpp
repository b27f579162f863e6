#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/files.h"
#include "journal/watch.h"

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
    EXPECT_TRUE(taken(watch).empty());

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

    const std::map<std::string, bool> want = {
        {"file", false},     {"new", false}, {"gone", false}, {"made", true},
        {"made/deep", true}, {"old", false}, {"moved", true}, {"moved/sub", false},
    };
    EXPECT_EQ(taken(watch), want);
    EXPECT_EQ(watch.failure(), std::nullopt);
    EXPECT_TRUE(taken(watch).empty());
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
