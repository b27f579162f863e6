/*
 * Tests the last-pass report. It picks file names out of rsync's itemized log lines and keeps only
 * the largest few, with their sizes, while counting all of them. It renders them as size-tab-path
 * lines with control characters escaped, words the warning that points to the report, and limits
 * the report to the log lines of the last copy pass. Sizes come from a lookup callback that the
 * first tests back with a map, so only the last test touches the disk.
 */
#include "transfer/last_pass.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "record/state.h"
#include "support/files.h"

using namespace lumaport::transfer;

// Each case pairs one log line with the name sentFileName should return, or none. File lines
// marked < or > are taken whatever change flags follow. Directories, symlinks, attribute-only
// updates, deletions, hard links, status text, a file line with an empty name and an empty line
// give nothing.
TEST(LastPass, OnlyFilesThatCarriedDataAreTaken) {
    struct Case {
        const char* line;
        const char* name;  // nullptr: not a sent file
    };
    const Case cases[] = {
        {"2024/05/01 12:00:00 [17791] <f+++++++++ var/lib/db/data file", "var/lib/db/data file"},
        {"2024/05/01 12:00:00 [17812] <f.st...... var/log/syslog", "var/log/syslog"},
        {"2024/05/01 12:00:00 [17812] <f..t...... etc/motd", "etc/motd"},
        {"2024/05/01 12:00:00 [17812] >f.st...... received", "received"},
        {"2024/05/01 12:00:00 [17791] cd+++++++++ var/lib/", nullptr},
        {"2024/05/01 12:00:00 [17791] cL+++++++++ etc/localtime -> /usr/share/zoneinfo/UTC", nullptr},
        {"2024/05/01 12:00:00 [17825] .f...p..... attributes/only", nullptr},
        {"2024/05/01 12:00:00 [17825] *deleting   gone", nullptr},
        {"2024/05/01 12:00:00 [17825] hf+++++++++ hard => link", nullptr},
        {"2024/05/01 12:00:00 [17791] building file list", nullptr},
        {"2024/05/01 12:00:00 [17791] sent 100,289 bytes  received 68 bytes  200,714.00 bytes/sec", nullptr},
        {"2024/05/01 12:00:00 [17791] <f+++++++++ ", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // Names the failing log line in the test output, since one loop runs every case.
        SCOPED_TRACE(c.line);
        const auto name = sentFileName(c.line);
        if (c.name == nullptr) {
            EXPECT_FALSE(name);
        } else {
            // ASSERT rather than EXPECT, so an empty result is never dereferenced on the next
            // line.
            ASSERT_TRUE(name);
            EXPECT_EQ(*name, c.name);
        }
    }
}

TEST(LastPass, KeepsTheLargestInBoundedMemoryAndCountsAll) {
    // 5000 sent files with sizes that come in no order, between other lines
    // and one line far too long to be a name.
    std::ostringstream log;
    std::map<std::string, std::uint64_t> sizes;
    for (int i = 0; i < 5000; ++i) {
        const std::string name = "data/f" + std::to_string(i);
        // 7919 and 5000 share no factor, so i*7919 % 5000 visits each of 0..4999 exactly once; the
        // three largest sizes are therefore 4999, 4998 and 4997, spread through the log.
        sizes[name] = static_cast<std::uint64_t>((i * 7919) % 5000);
        log << "2024/05/01 12:00:00 [9] <f.st...... " << name << "\n";
        log << "2024/05/01 12:00:00 [9] cd..t...... data/\n";
    }
    log << "2024/05/01 12:00:00 [9] <f+++++++++ " << std::string(200000, 'x') << "\n";
    // The last line has no trailing newline and must still be read as a line.
    log << "2024/05/01 12:00:00 [9] <f+++++++++ vanished";  // no final line end
    std::istringstream in(log.str());
    // At most 3 entries are kept; the lambda returns nullopt for any name the map lacks, such as
    // vanished and the long name.
    const LastPassChanges changes = collectLastPass(in, 3, [&](const std::string& name) {
        auto it = sizes.find(name);
        return it == sizes.end() ? std::nullopt : std::optional(it->second);
    });

    // The count goes on past the three kept entries: 5000 data files and one more, so memory stays
    // bounded while every file is counted.
    EXPECT_EQ(changes.count, 5001u);
    ASSERT_EQ(changes.largest.size(), 3u);
    EXPECT_EQ(changes.largest[0].size, 4999u);
    EXPECT_EQ(changes.largest[1].size, 4998u);
    EXPECT_EQ(changes.largest[2].size, 4997u);
    // Paths are reported with a leading slash added to rsync's relative name, as the rendered
    // lines in the later tests show.
    EXPECT_EQ(changes.largest[0].path.front(), '/');
    // When more files changed than are listed, the report opens with a # line saying so; in the
    // next test the count equals the list and no such line appears.
    EXPECT_EQ(renderLastPass(changes).substr(0, renderLastPass(changes).find('\n')),
              "# 5001 files changed during the last pass; the 3 largest are listed");
}

TEST(LastPass, ReportListsSizesAndPathsAndTheWarningSaysWhatToDo) {
    LastPassChanges none;
    // Nothing changed gives an empty report, not an empty header.
    EXPECT_EQ(renderLastPass(none), "");

    LastPassChanges some;
    some.count = 4;
    some.largest = {{300, "/var/lib/db"}, {300, "/var/mail/root"}, {20, "/var/log/syslog"}, {0, "/tmp/gone"}};
    // One line per entry, size then tab then path, in the order largest holds them.
    EXPECT_EQ(renderLastPass(some), "300\t/var/lib/db\n300\t/var/mail/root\n20\t/var/log/syslog\n0\t/tmp/gone\n");
    // The warning names only the first three entries of largest and points to the report file and
    // the pre-script setting.
    EXPECT_EQ(lastPassWarning(some, "/opt/lp/last-pass-changes.txt"),
              "4 files were still changing during the last pass (largest: /var/lib/db, /var/mail/root, "
              "/var/log/syslog); see /opt/lp/last-pass-changes.txt and stop their writers in the pre-script "
              "(Client.Rsync.Scripts.PreScript), which runs before the last passes.");

    // A count of one switches the wording to the singular.
    LastPassChanges one;
    one.count = 1;
    one.largest = {{5, "/a"}};
    EXPECT_TRUE(
        lastPassWarning(one, "r.txt").starts_with("1 file was still changing during the last pass (largest: /a)"));
}

// One line of the report is one file: a name is looked up as it is on disk
// and written back with its tab, line breaks and backslashes escaped.
TEST(LastPass, NamesWithControlCharactersAreFoundAndKeptOnOneLine) {
    // rsync writes a tab raw and escapes a line break.
    std::istringstream log(
        "2024/05/01 12:00:00 [9] <f.st...... var/a\tb\n"
        "2024/05/01 12:00:00 [9] <f.st...... var/new\\#012line\\#015\n"
        "2024/05/01 12:00:00 [9] <f.st...... var/back\\slash\n"
        "2024/05/01 12:00:00 [9] <f.st...... var/\\#033[31mred\n");
    // The map is keyed by the raw names as they are on disk, so the collector must turn rsync's
    // escapes back into the raw characters before it calls the lookup.
    const std::map<std::string, std::uint64_t> sizes = {
        {"var/a\tb", 40}, {"var/new\nline\r", 30}, {"var/back\\slash", 20}, {"var/\x1b[31mred", 10}};
    const LastPassChanges changes = collectLastPass(log, 10, [&](const std::string& name) {
        auto it = sizes.find(name);
        return it == sizes.end() ? std::nullopt : std::optional(it->second);
    });
    // On output a tab becomes \t, line breaks become \n and \r, a backslash is doubled, and any
    // other control character becomes \x with two hex digits, so each file stays on one report
    // line.
    EXPECT_EQ(renderLastPass(changes),
              "40\t/var/a\\tb\n"
              "30\t/var/new\\nline\\r\n"
              "20\t/var/back\\\\slash\n"
              "10\t/var/\\x1b[31mred\n");
    EXPECT_TRUE(lastPassWarning(changes, "r.txt")
                    .starts_with("4 files were still changing during the last pass (largest: /var/a\\tb, "
                                 "/var/new\\nline\\r, /var/back\\\\slash); see r.txt"));
}

// rsync.log grows after the last copy pass (the verification appends its own
// lines); the report reads the last copy pass alone.
TEST(LastPass, ReportEndsWhereTheCopyPassesEnded) {
    // rsync.log and kLastPassFile are used by relative path, so the test relies on the directory
    // being entered.
    lumaport::testsupport::TempDir dir(lumaport::testsupport::TempDir::Enter::yes);
    auto append = [](const std::string& line) { std::ofstream("rsync.log", std::ios::app) << line << "\n"; };
    append("2024/05/01 12:00:00 [1] <f+++++++++ first/pass");
    // passStarting(2) marks the last copy pass, so the first-pass line written before it is left
    // out.
    LastPassWatch watch(2, dir.file(""));
    watch.passStarting(1);
    watch.passStarting(2);
    append("2024/05/01 12:00:01 [2] <f.st...... last/pass");
    // Lines appended after copyEnded, such as the dry-run line below, are not part of the report.
    watch.copyEnded();
    append("2024/05/01 12:00:02 [3] <fc........ dry/run");
    // The report is written here; its only line is the one logged between the last passStarting
    // and copyEnded.
    watch.transferEnded(true);
    EXPECT_EQ(lumaport::testsupport::readText(kLastPassFile), "0\t/last/pass\n");
    lumaport::record::heldLines().takeNotice();
}
