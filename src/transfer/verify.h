// The verification pass (Client.Rsync.Verify): after the last copy pass, a
// dry run of the same pass with content checksums lists every file in which
// the target still differs from the source. rsync's quick check compares
// only the size and whole seconds of the modification time, so a file
// rewritten at the same size within a second passes every copy pass
// unnoticed; only reading both sides finds it.
//
// Runs in the transfer task, after the last pass and before the post-script,
// while the services that the pre-script stopped are still stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumaport::transfer {

inline constexpr const char* kVerifyReport = "verify-report.txt";
// The report lists at most this many differences; the count covers all.
inline constexpr std::size_t kVerifyListed = 10000;

// One line of the report: rsync's change flags ("<fc.........",
// "*deleting") and the path from the source root, with a leading "/", as
// bytes (rsync's escapes undone).
struct Difference {
    std::string flags;
    std::string path;
};

// The difference that a line of rsync's itemized output names; nullopt for
// every other line (headers, statistics, messages).
std::optional<Difference> itemizedDifference(std::string_view line);
// The regular files that the statistics line "Number of files: N (reg: R,
// dir: D)" counts (N where the line has no breakdown); nullopt for other
// lines.
std::optional<std::uint64_t> comparedFiles(std::string_view line);

// Reads the pass's standard output as it comes and writes the report's
// lines to a temporary file beside the report, so that memory stays bounded
// however many files differ.
class VerifyCollector {
public:
    // `directory`: where the report goes (the working directory in the
    // program).
    explicit VerifyCollector(std::string directory);
    ~VerifyCollector();
    VerifyCollector(const VerifyCollector&) = delete;
    VerifyCollector& operator=(const VerifyCollector&) = delete;

    void feed(std::string_view chunk);
    // Takes a last line without a line end.
    void endOfOutput();
    // Replaces the report with what was collected; false (logged) when it
    // could not be written.
    bool writeReport();

    std::uint64_t differences() const { return differences_; }
    std::optional<std::uint64_t> files() const { return files_; }
    // The count is rsync's older one (before 3.1), of every entry of its
    // list: files, directories, links.
    bool countsEveryEntry() const { return countsEveryEntry_; }
    // rsync's closing statistics came, from the count of files to the last
    // line: the output was read to its end.
    bool statisticsRead() const { return files_.has_value() && closed_; }
    // A line too long to hold was passed over.
    bool overlongLine() const { return overlong_; }
    // The first few paths, for the log.
    const std::vector<std::string>& firstPaths() const { return firstPaths_; }

private:
    void line(std::string_view text);

    std::string directory_;
    std::string bodyPath_;
    int body_ = -1;
    int bodyError_ = 0;
    std::string pending_;
    bool skipping_ = false;
    std::uint64_t differences_ = 0;
    std::optional<std::uint64_t> files_;
    bool countsEveryEntry_ = false;
    bool closed_ = false;
    bool overlong_ = false;
    std::vector<std::string> firstPaths_;
};

// Whether Client.Rsync.Verify is true.
bool verifyEnabled();
// Runs the verification pass and reports its result (console lines held for
// after the bar, log, status.json, verify-report.txt). A pass that gives no
// verdict (rsync failed, its statistics never came) is "could not be
// verified" and writes no report. Gives "rsync stopped" when a stop request
// ended it; any other outcome leaves the transfer's result as it is and
// gives none.
Status verifyCopy();

}  // namespace lumaport::transfer
