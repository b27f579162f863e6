/*
 * Tests MetricsFolder::write, which puts a metrics file into a folder only after judging that
 * folder, and otherwise returns the reason as text. Each case builds TOP/var/metrics with mode
 * 0755 in a scratch folder and then changes it. The test compares the returned failure, with the
 * scratch path shown as TOP, checks the file's content and 0644 mode, and checks the names left in
 * the folder. The second test shows that a MetricsFolder keeps writing into the folder it first
 * accepted, even after that path is renamed and replaced.
 */
#include "record/metrics_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "support/files.h"

namespace lumaport::record {
namespace {

using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;
namespace fs = std::filesystem;

// Returns the entry names in a folder so that leftovers can be compared as a set.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The folder is judged like every file root trusts, and nothing that lies in
// it under the file's names stops the writes for good.
TEST(MetricsFolder, WritesOnlyIntoAFolderThatOnlyRootCanChange) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& top)> setUp;
        // "" when written; "TOP" stands for the scratch folder.
        std::string failure;
        // The exact names expected in the folder afterwards. An empty set means no check, which
        // the failing cases and the link case use.
        std::set<std::string> left;
    };
    // Asserts that chmod succeeded, so a case cannot pass on a folder whose mode was never set.
    const auto mode = [](const fs::path& path, mode_t bits) { ASSERT_EQ(::chmod(path.c_str(), bits), 0); };
    const Case cases[] = {
        {"a plain folder", [](const fs::path&) {}, "", {"lumaport.prom"}},
        {"an empty folder under the temporary name",
         [](const fs::path& top) { fs::create_directory(top / "var/metrics/.lumaport.prom.tmp"); },
         "",
         {"lumaport.prom"}},
        {"a folder with content under the temporary name",
         [](const fs::path& top) {
             // A folder that holds a file under the temporary name is left in place with its
             // content, and the write still succeeds beside it.
             fs::create_directory(top / "var/metrics/.lumaport.prom.tmp");
             writeText(top / "var/metrics/.lumaport.prom.tmp/keep", "x");
         },
         "",
         {".lumaport.prom.tmp", "lumaport.prom"}},
        {"an empty folder under the file's name",
         [](const fs::path& top) { fs::create_directory(top / "var/metrics/lumaport.prom"); },
         "",
         {"lumaport.prom"}},
        {"the folder reached through a link",
         [](const fs::path& top) {
             // Moving the folder and leaving a symlink at its old path still lets the write go
             // through.
             fs::rename(top / "var/metrics", top / "var/real");
             fs::create_directory_symlink(top / "var/real", top / "var/metrics");
         },
         "",
         {}},
        {"the folder writable by all",
         [&](const fs::path& top) { mode(top / "var/metrics", 0777); },
         "TOP/var/metrics is writable by group or others (mode 0777)",
         {}},
        {"a parent that a user owns, who could rename the folder away",
         [](const fs::path& top) { ASSERT_EQ(::lchown((top / "var").c_str(), 1000, 0), 0); },
         "TOP/var is owned by uid 1000, not root (mode 0755)",
         {}},
        {"no folder",
         [](const fs::path& top) { fs::remove_all(top / "var/metrics"); },
         "TOP/var/metrics does not exist",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir scratch;
        // The canonical path makes the path in the failure text start exactly with top, so it can
        // be replaced by TOP.
        const fs::path top = fs::canonical(scratch.path());
        fs::create_directories(top / "var/metrics");
        // Modes are set explicitly so that the process umask cannot make either folder look
        // writable by group or others.
        mode(top / "var", 0755);
        mode(top / "var/metrics", 0755);
        c.setUp(top);
        MetricsFolder folder;
        const std::string file = (top / "var/metrics/lumaport.prom").string();
        const auto failed = folder.write(file, "lumaport_state 1\n", config::Flush::no);
        std::string failure = failed.value_or("");
        // Only the first occurrence is replaced; each expected message names one path.
        if (const auto at = failure.find(top.string()); at != std::string::npos) {
            failure.replace(at, top.string().size(), "TOP");
        }
        EXPECT_EQ(failure, c.failure);
        if (c.failure.empty()) {
            EXPECT_EQ(readText(file), "lumaport_state 1\n");
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            // The written file is readable by all and writable only by its owner.
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        if (!c.left.empty()) {
            EXPECT_EQ(namesIn(top / "var/metrics"), c.left);
        }
    }
}

// Judged once and held open: a folder moved away and replaced afterwards does
// not redirect the writes that follow.
TEST(MetricsFolder, KeepsWritingIntoTheFolderItJudged) {
    const TempDir scratch;
    const fs::path top = fs::canonical(scratch.path());
    fs::create_directories(top / "metrics");
    ::chmod((top / "metrics").c_str(), 0755);
    const std::string file = (top / "metrics/lumaport.prom").string();
    MetricsFolder folder;
    ASSERT_EQ(folder.write(file, "first\n", config::Flush::no), std::nullopt);
    // The folder that was judged moves away, and a new one writable by all takes its path.
    fs::rename(top / "metrics", top / "moved");
    fs::create_directory(top / "metrics");
    ::chmod((top / "metrics").c_str(), 0777);
    EXPECT_EQ(folder.write(file, "second\n", config::Flush::yes), std::nullopt);
    // The second write, this time flushed, lands in the moved folder, and the new folder at the
    // old path stays empty.
    EXPECT_EQ(readText(top / "moved/lumaport.prom"), "second\n");
    EXPECT_TRUE(fs::is_empty(top / "metrics"));
}

}  // namespace
}  // namespace lumaport::record
