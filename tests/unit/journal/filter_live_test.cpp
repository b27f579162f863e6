// The filter against the rsync of this machine: over a tree whose names the
// rules catch in many ways, the paths a dry run copies are exactly the
// paths the filter keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "inspect/mounts.h"
#include "journal/filter.h"
#include "process/command.h"
#include "support/files.h"
#include "support/prerequisite.h"

using namespace lumaport;
using journal::JournalFilter;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// A trailing "/" makes a folder, "@" a symbolic link (to a folder, which
// rsync still copies as a link, not a folder).
const char* const kTree[] = {
    "a/b/c/f",
    "a/b/c/a/b",
    "a/f",
    "a/b/g/",
    "b/a/b/",
    "c",
    "d/a/b/c/",
    "x/a/b",
    "f",
    "k/f/",
    "proc/1/status",
    "proc/self@",
    "tmp/keep",
    "tmp/keep2/x",
    "tmp/other/f",
    "tmp/.x/",
    "var/lib/mysql/ibdata",
    "var/lib/mysql.conf",
    "var/run@",
    "var/cache/apt/pkg.bin",
    "var/swapfile",
    "srv/k/a",
    "srv/kx",
    "srv/a/k",
    "srv/[x]/f",
    "srv/a*b",
    "srv/a?b",
    "srv/s p/q",
    "srv/a\\b",
    "home/u/.cache/f",
    "home/u/.cache2",
    "home/v/.cache",
    "home/u/.notes.swp",
    "home/u/x/.cache/y",
    "lost+found/f",
    "etc/a.old",
    "etc/sub/a.old",
    "etc/udev/rules.d/70-persistent-net.rules",
    "swapfile",
    "opt/lu*[1]/log",
    "opt/lu1/x",
    "opt/luma/x",
    "-/ x/",
    "! ",
    "#x",
    " f",
    "f ",
    "x[y",
    "xy",
    "b-",
    "B",
    "7",
    "\xc3\xa9",
};

// The program's folder, with wildcards the passes must escape.
constexpr const char* kProgramDir = "/opt/lu*[1]";

// Builds the kTree entries in a temporary directory, records every path with its kind, and for
// each exclude list compares a real rsync dry run with JournalFilter's verdicts.
class RsyncTree {
public:
    RsyncTree() {
        // Taking each entry by value as a std::string gives ends_with and substr; one trailing
        // marker character is removed before the path is built.
        for (const std::string entry : kTree) {
            const bool link = entry.ends_with('@');
            const bool folder = entry.ends_with('/');
            const fs::path path = tree() / entry.substr(0, entry.size() - (link || folder ? 1 : 0));
            fs::create_directories(path.parent_path());
            if (link) {
                // The link points at ".", its own parent folder; the recursive walk below does not
                // follow links, so it does not loop.
                fs::create_directory_symlink(".", path);
            } else if (folder) {
                fs::create_directories(path);
            } else {
                testsupport::writeText(path, "x");
            }
        }
        // The destination stays empty, so the dry run lists every path it would transfer.
        fs::create_directories(dir_.path() / "dest");
        for (const auto& e : fs::recursive_directory_iterator(tree())) {
            const std::string rel = e.path().lexically_relative(tree()).string();
            // is_directory follows links, so a link to a folder is kept as other only by the
            // is_symlink test.
            paths_[rel] =
                e.is_directory() && !e.is_symlink() ? JournalFilter::Kind::directory : JournalFilter::Kind::other;
        }
    }

    // What a full pass copies with this list; nullopt when rsync failed.
    std::optional<std::set<std::string>> rsyncCopies(const std::string& list) const {
        testsupport::writeText(dir_.path() / "list", list);
        const std::string dir = kProgramDir;
        // The program folder is excluded with its wildcards escaped so it matches literally. -8
        // keeps non-ASCII names unescaped in the output, and %n prints each path relative to the
        // source, folders with a trailing slash.
        const process::ExecResult r = process::executeDefault(
            "rsync",
            {"-a", "-8", "--dry-run", "--out-format=%n", "--exclude=" + inspect::escapeWildcards(dir),
             "--exclude-from=" + dir_.file("list"), tree().string() + "/", dir_.file("dest") + "/"},
            process::Verbosity::quiet);
        if (r.exitCode != 0) {
            ADD_FAILURE() << "rsync: " << r.exitCode << " " << r.err;
            return std::nullopt;
        }
        std::set<std::string> copied;
        std::string::size_type start = 0;
        for (auto end = r.out.find('\n'); end != std::string::npos; start = end + 1, end = r.out.find('\n', start)) {
            std::string name = r.out.substr(start, end - start);
            if (name.ends_with('/')) {
                name.pop_back();
            }
            // "." is the source root itself, which is not one of the recorded paths.
            if (name != ".") {
                copied.insert(name);
            }
        }
        return copied;
    }

    // Holds the filter's verdicts to rsync's: every path of the tree is
    // copied exactly when the filter keeps it, and a folder whose every
    // name the filter calls excluded has none copied.
    void expectSameAsRsync(const std::string& list) const {
        SCOPED_TRACE("the list:\n" + list);
        const auto copied = rsyncCopies(list);
        if (!copied) {
            return;
        }
        // unsure() staying empty means the filter could decide every rule of the list.
        const JournalFilter filter(tree().string(), kProgramDir, list);
        EXPECT_EQ(filter.unsure(), std::nullopt);
        std::vector<std::string> onlyRsync;
        std::vector<std::string> onlyFilter;
        for (const auto& [rel, kind] : paths_) {
            const bool kept = !filter.excluded(rel, kind);
            if (kept && !copied->contains(rel)) {
                onlyFilter.push_back(rel);
            } else if (!kept && copied->contains(rel)) {
                onlyRsync.push_back(rel);
            }
        }
        EXPECT_EQ(onlyRsync, std::vector<std::string>{}) << "copied by rsync, left out by the filter";
        EXPECT_EQ(onlyFilter, std::vector<std::string>{}) << "left out by rsync, kept by the filter";
        // The empty name stands for the tree root, so its direct children are checked too.
        std::vector<std::string> folders{""};
        for (const auto& [rel, kind] : paths_) {
            if (kind == JournalFilter::Kind::directory) {
                folders.push_back(rel);
            }
        }
        for (const std::string& folder : folders) {
            if (!filter.excludesAllUnder(folder)) {
                continue;
            }
            const std::string prefix = folder.empty() ? "" : folder + "/";
            for (const std::string& rel : *copied) {
                // Only direct children of the folder are checked: a copied path under the prefix
                // with no further slash.
                EXPECT_FALSE(rel.starts_with(prefix) && rel.find('/', prefix.size()) == std::string::npos)
                    << "\"" << rel << "\" is copied, though every name in \"" << folder << "\" is said excluded";
            }
        }
    }

private:
    fs::path tree() const { return dir_.path() / "tree"; }

    TempDir dir_;
    std::map<std::string, JournalFilter::Kind> paths_;
};

// Any failure to run "rsync --version" counts as rsync being absent, and the tests are then
// reported as lacking a prerequisite.
bool haveRsync() { return process::executeDefault("rsync", {"--version"}, process::Verbosity::quiet).exitCode == 0; }

// A rule of the forms the filter follows, from pieces that meet the tree's
// names: anchored or not, for folders only, "dir/***", "**" anywhere,
// classes, escapes, include or exclude, and now and then a "!".
std::string randomRule(std::mt19937& random) {
    // Pieces include wildcards, classes, escapes and names that start or end with characters rsync
    // treats specially at the start of a rule, such as "! ", "#x" and leading or trailing spaces.
    static const char* const kPieces[] = {
        "a",           "b",     "c",     "f",    "k",   "x",     "tmp",   "srv",   "home",        "u",    "1",
        "keep",        ".c*",   "*",     "*",    "?",   "**",    "[a-c]", "[!k]*", "[[:alpha:]]", "a*",   "*b",
        "\\*",         "a\\*b", "[]x]",  "s p",  "[x]", "\\[x]", "lu*",   "mysql", "k?",          "*.*",  "[^a]",
        "[[:digit:]]", "x[y",   "-x ",   "! ",   "#x",  " f",    "f ",    "a\\b",  "[b-a]",       "proc", "lost+found",
        "var",         "lib",   "*.old", "70-*", "[z-", "x[/]a", "etc",
    };
    const auto chance = [&random](int percent) { return std::uniform_int_distribution<>(0, 99)(random) < percent; };
    const auto piece = [&] {
        return std::string(kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(random)]);
    };
    // A lone "!" appears in 3% of rules.
    if (chance(3)) {
        return "!";
    }
    std::string pattern = chance(10) ? "**/" : "";
    const int names = std::uniform_int_distribution<>(1, 3)(random);
    for (int i = 0; i < names; ++i) {
        pattern += (i > 0 ? "/" : "") + piece();
    }
    if (chance(30)) {
        pattern = "/" + pattern;
    }
    if (chance(10)) {
        pattern += "/***";
    } else if (chance(20)) {
        pattern += "/";
    }
    const int kind = std::uniform_int_distribution<>(0, 99)(random);
    return (kind < 30 ? "- " : kind < 55 ? "+ " : "") + pattern;
}

}  // namespace

TEST(JournalFilterLive, KeepsWhatRsyncCopiesWithEachList) {
    if (!haveRsync()) {
        LUMAPORT_MISSING_PREREQUISITE("no rsync here");
    }
    const RsyncTree tree;
    // The first list is the one shipped with the program. The others each gather rule forms, such
    // as includes, "***", "**", classes, escapes, odd spacing and carriage returns.
    const std::string lists[] = {
        testsupport::readText(std::string(LUMAPORT_SOURCE_DIR) + "/dist/rsync_excludes_linux.txt"),
        "/var/lib/mysql/\n*.swp\n+ /tmp/keep\n/tmp/*\n/srv/[!k]*\n/home/*/.cache/\n",
        "var/lib/mysql/\nlost+found/\n/proc/*\netc/*.old\n/srv/a\\*b\n/srv/a\\b\n",
        "+ */\n+ *.old\n- *\n",
        "b/***\n**/f\n/a/**/c\n?\n",
        "x\n!\n/srv/*\n+ srv/k/\n",
        "[[:upper:][:digit:]]\n[!a-z]\n*[\n/srv/a\\\\*\n[b-a]\nx\\[y\n/x[/]a/b\nx?a/b\n",
        "f \n-  f\n# c\n; c\n-/ x\n! \r\n/home/u/x\r\n+ /opt/lu1\n/opt/*\n",
    };
    for (const std::string& list : lists) {
        tree.expectSameAsRsync(list);
    }
}

// A seed from LUMAPORT_FILTER_SEED repeats a run.
TEST(JournalFilterLive, KeepsWhatRsyncCopiesWithRandomLists) {
    if (!haveRsync()) {
        LUMAPORT_MISSING_PREREQUISITE("no rsync here");
    }
    const char* given = std::getenv("LUMAPORT_FILTER_SEED");
    // Without the variable, the clock gives the seed; the trace prints it, so a failing run can be
    // repeated.
    const auto seed = given != nullptr
                          ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10))
                          : static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
    SCOPED_TRACE("LUMAPORT_FILTER_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const RsyncTree tree;
    // Twelve random lists are tried, and the test stops at the first round that fails so the
    // reported list is the first bad one.
    for (int round = 0; round < 12 && !HasFailure(); ++round) {
        std::string list;
        const int rules = std::uniform_int_distribution<>(4, 10)(random);
        for (int i = 0; i < rules; ++i) {
            list += randomRule(random) + "\n";
        }
        tree.expectSameAsRsync(list);
    }
}
