/*
 * Tests the console printer: timestamped and coloured message lines, duration formatting, and the
 * one-line progress and elapsed-time status that is redrawn in place and cut to the terminal
 * width. The Console fixture replaces the real output with a writer that records each write, pins
 * the clock and sets both width globals to 120. Printing reads gWinSize for the current width and
 * gLastWinSize for the width the previous status line was drawn at. The WindowSize and ConsoleGone
 * tests instead point standard output at a pseudo-terminal, a file or a pipe, and check what
 * reaches the log file.
 */
#include "logging/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/files.h"
#include "support/version.h"

using lumaport::testsupport::TempDir;
using namespace lumaport::logging;
using namespace std::chrono_literals;

namespace {

using lumaport::testsupport::kFixedTime;
using lumaport::testsupport::kVersion;

// Collects each write to the console separately.
class Console : public ::testing::Test {
protected:
    // These globals are shared by the whole test binary, so TearDown puts each one back: no
    // writer, the live clock, and widths of 0.
    void SetUp() override {
        setFixedTime(kFixedTime);
        setConsoleWriter([this](const std::string& text) { writes_.push_back(text); });
        gWinSize = 120;
        gLastWinSize = 120;
    }
    void TearDown() override {
        setConsoleWriter(nullptr);
        setFixedTime(std::nullopt);
        gWinSize = 0;
        gLastWinSize = 0;
    }
    std::vector<std::string> writes_;
};

// ANSI sequence that moves the cursor up one row and erases that row; every status redraw starts
// with it so the new line replaces the old one.
const std::string kUp = "\33[1A\33[K";

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

}  // namespace

// Info lines stay plain, while stage, warning and error lines wrap the timestamped text in a
// colour sequence with the reset before the newline. A % in the text is printed as it is.
TEST_F(Console, LinesAreTimeStampedColouredAndWrittenOnceEach) {
    printConsoleInfo("Check network...");
    printConsoleStage("Start lumaport %s", kVersion);
    printConsoleWarn("Progress: 50%");
    printConsoleError("Call CloudAPI failed.");
    EXPECT_EQ(writes_, (std::vector<std::string>{
                           "[2019-03-07 14:05:09] Check network...\n",
                           std::string("\33[0;0;34m[2019-03-07 14:05:09] Start lumaport ") + kVersion + "\33[0m\n",
                           "\33[0;0;33m[2019-03-07 14:05:09] Progress: 50%\33[0m\n",
                           "\33[0;0;31m[2019-03-07 14:05:09] Call CloudAPI failed.\33[0m\n",
                       }));
    // setColor puts the three numbers, joined by semicolons, into the opening sequence and closes
    // the text with the reset.
    EXPECT_EQ(setColor("x", 1, 2, 3), "\33[1;2;3mx\33[0m");
}

// Durations round to whole seconds, with half a second going up: 59500 ms becomes 60 s and reads
// 00:01:00. Hours are not held to two digits, so 99:59:59.999 rounds up to 100:00:00.
TEST(FormatDuration, RoundsHalfAwayFromZero) {
    struct Case {
        Duration d;
        const char* text;
    };
    const Case cases[] = {
        {0s, "00:00:00"},
        {499ms, "00:00:00"},
        {500ms, "00:00:01"},
        {59500ms, "00:01:00"},
        {3h + 2min + 5400ms, "03:02:05"},
        {5min + 7s, "00:05:07"},
        {100h, "100:00:00"},
        {std::chrono::duration_cast<Duration>(99h + 59min + 59s + 999ms), "100:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatDuration(c.d), c.text);
    }
}

// The cases put the bar at the width less 19 cells. At 120 columns it has 101 cells, so a full bar
// plus "] 100% | 00:00:07" takes 119 columns, one fewer than the width. At 80 columns the bar has
// 61 cells, and 50% fills 30 of them because the half cell is dropped. On narrower terminals the
// brackets go first, then the elapsed time, and last the percentage itself is cut to the width
// minus one.
TEST_F(Console, ProgressBarFitsTheWidth) {
    struct Case {
        int width;
        int progress;
        std::string line;
    };
    const Case cases[] = {
        {120, 0, "[" + std::string(101, ' ') + "] 0% | 00:00:07"},
        {120, 100, "[" + std::string(101, '#') + "] 100% | 00:00:07"},
        {80, 50, "[" + std::string(30, '#') + std::string(31, ' ') + "] 50% | 00:00:07"},
        {19, 50, "[] 50% | 00:00:07"},
        {18, 50, "50% | 00:00:07"},
        {16, 100, "100% | 00:00:07"},
        {15, 100, "100%"},
        {12, 3, "3%"},
        {4, 100, "100"},
        {1, 100, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        gWinSize = c.width;
        gLastWinSize = c.width;
        writes_.clear();
        printProgressBar(c.progress, 7s);
        EXPECT_EQ(writes_, std::vector<std::string>{kUp + c.line + "\n"});
    }
    // Only gWinSize changes here, and gLastWinSize is still 1 from the last case. The write still
    // holds a single erase, because a wider terminal erases one row.
    gWinSize = 120;
    writes_.clear();
    printProgressBar(100, 7s);
    EXPECT_EQ(writes_.at(0).size(), kUp.size() + 119 + 1);
}

// A line that reaches the last column wraps, and the redraw erases one row
// only: the screen would fill with the tops of old lines.
TEST_F(Console, EveryStatusLineStaysLeftOfTheLastColumn) {
    // For every width from 1 to 130 and each progress value, the text after the last erase, less
    // its newline, must be narrower than the terminal.
    for (int width = 1; width <= 130; ++width) {
        SCOPED_TRACE(width);
        gWinSize = width;
        for (const int progress : {0, 3, 50, 100}) {
            writes_.clear();
            printProgressBar(progress, 7s);
            printCostTime(7s, 10min);
            printCostTime(7s, Duration::zero());
            for (const auto& w : writes_) {
                // rfind takes the last erase, so a write that begins with several erases is
                // measured by its text alone.
                const std::string line = w.substr(w.rfind("\33[K") + 3);
                ASSERT_LT(static_cast<int>(line.size()) - 1, width) << line;
            }
        }
    }
}

// A zero limit means there is none, and the line then says to wait instead of showing a timeout.
TEST_F(Console, CostTimeShowsTheLimitWhenThereIsOne) {
    printCostTime(7s, Duration::zero());
    printCostTime(7s, 10min);
    EXPECT_EQ(writes_, (std::vector<std::string>{kUp + "Used: 00:00:07 | Please wait...\n",
                                                 kUp + "Used: 00:00:07 | Max Timeout: 00:10:00\n"}));
}

// The full line is 38 characters, so it fits at width 39. Below that it is cut to the width minus
// one, down to nothing at width 1.
TEST_F(Console, CostTimeIsCutToANarrowTerminal) {
    struct Case {
        int width;
        const char* line;
    };
    const Case cases[] = {
        {39, "Used: 00:00:07 | Max Timeout: 00:10:00"},
        {38, "Used: 00:00:07 | Max Timeout: 00:10:0"},
        {12, "Used: 00:00"},
        {1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        gWinSize = c.width;
        gLastWinSize = c.width;
        writes_.clear();
        printCostTime(7s, 10min);
        EXPECT_EQ(writes_, std::vector<std::string>{kUp + c.line + "\n"});
    }
}

// When the terminal narrows from gLastWinSize to gWinSize, more rows are erased for the old line
// that wrapped: 120 to 50 columns erases 3 rows and 120 to 40 erases 4. The same width or a wider
// one erases a single row, and afterwards gLastWinSize holds the new width.
TEST_F(Console, NarrowingErasesTheRowsTheOldLineWrappedOnto) {
    struct Case {
        int before;
        int after;
        int rows;
    };
    const Case cases[] = {{120, 50, 3}, {120, 100, 2}, {80, 120, 1}, {120, 120, 1}, {120, 40, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
        gLastWinSize = c.before;
        gWinSize = c.after;
        writes_.clear();
        printCostTime(7s, Duration::zero());
        EXPECT_EQ(writes_, std::vector<std::string>{repeat(kUp, c.rows) + "Used: 00:00:07 | Please wait...\n"});
        EXPECT_EQ(gLastWinSize, c.after);
    }
}

namespace {

// Standard output turned to `fd` while `body` runs.
template <class F>
void withStdout(int fd, F body) {
    // The current standard output is duplicated first, so it can be restored after body runs and
    // the copy then closed.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    body();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
}

}  // namespace

// A fresh pseudo-terminal reports width 0. setWindowSize then falls back to 120 columns and logs
// nothing, unlike the non-terminal case below.
TEST(WindowSize, TerminalThatReportsNoWidthGetsTheFixedWidthQuietly) {
    TempDir dir;
    ASSERT_FALSE(openLog(dir.file("log")));
    gLogLevel = 2;
    // A new pseudo-terminal has a size of 0 by 0 until someone sets it.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int pty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(pty, 0);
    int width = -1;
    withStdout(pty, [&] {
        width = getWinSize();
        setWindowSize();
    });
    ::close(pty);
    ::close(master);
    closeLog();

    EXPECT_EQ(width, 0);
    EXPECT_EQ(gWinSize, 120);
    EXPECT_EQ(gLastWinSize, 120);
    EXPECT_EQ(dir.read("log"), "");
    gWinSize = 0;
    gLastWinSize = 0;
}

// ioctl on a regular file fails with ENOTTY. setWindowSize logs that failure at ERROR level and
// still sets both widths to 120.
TEST(WindowSize, OutputThatIsNoTerminalGetsTheFixedWidth) {
    TempDir dir;
    ASSERT_FALSE(openLog(dir.file("log")));
    setFixedTime(kFixedTime);
    gLogLevel = 2;
    const int file = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
    withStdout(file, [] { setWindowSize(); });
    ::close(file);
    closeLog();
    setFixedTime(std::nullopt);

    EXPECT_EQ(gWinSize, 120);
    EXPECT_EQ(gLastWinSize, 120);
    EXPECT_EQ(dir.read("log"),
              "[2019-03-07 14:05:09][ERROR] Get windows size failed: Inappropriate ioctl for device\n");
    gWinSize = 0;
    gLastWinSize = 0;
}

// With SIGPIPE ignored, a write to a pipe whose read end is closed fails with EPIPE instead of
// ending the process. The first failure sets gConsoleGone and logs one error, and the second
// message is dropped without another log line.
TEST(ConsoleGone, AReaderThatWentAwayStopsTheConsoleAndTheLogSaysSoOnce) {
    TempDir dir;
    ASSERT_FALSE(openLog(dir.file("log")));
    setFixedTime(kFixedTime);
    gLogLevel = 2;
    // The process ignores SIGPIPE from the entry on; the test does the same.
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    int gone[2];
    ASSERT_EQ(::pipe(gone), 0);
    ::close(gone[0]);
    withStdout(gone[1], [] {
        printConsoleInfo("Check environment...");
        printConsoleInfo("Check network...");
    });
    ::close(gone[1]);
    // A later working standard output gets nothing either: the console
    // stays off for the rest of the run.
    int later[2];
    // The pipe is non-blocking, so reading it while empty returns -1 with EAGAIN at once instead
    // of hanging; that shows the progress bar wrote nothing.
    ASSERT_EQ(::pipe2(later, O_NONBLOCK), 0);
    withStdout(later[1], [] { printProgressBar(50, 3s); });
    char buf[16];
    const ssize_t n = ::read(later[0], buf, sizeof buf);
    const int readError = errno;
    ::close(later[0]);
    ::close(later[1]);
    ::sigaction(SIGPIPE, &saved, nullptr);
    // exchange clears the global so later tests get a working console, and it keeps the old value
    // for the check below.
    const bool wasGone = gConsoleGone.exchange(false);
    closeLog();
    setFixedTime(std::nullopt);

    EXPECT_TRUE(wasGone);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(readError, EAGAIN);
    EXPECT_EQ(dir.read("log"), "[2019-03-07 14:05:09][ERROR] Console output stopped: Broken pipe\n");
    // What the status file reports does not depend on the console.
    EXPECT_EQ(lastConsoleMessages().line, "Check network...");
}
