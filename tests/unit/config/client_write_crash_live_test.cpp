#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "config/files.h"
#include "config/json_encode.h"
#include "support/files.h"

namespace fs = std::filesystem;
using lumaport::config::Tree;
using lumaport::testsupport::readText;
using lumaport::testsupport::TempDir;
using namespace lumaport::config;

namespace {

// Big enough that a write takes a while, so that kills land inside it.
Tree state(const std::string& stage, int fill) {
    Tree t = Tree::parse(R"({"Client": {"Rsync": {"Password": "pw"}}, "Migrate": {}})");
    t["Migrate"]["Stage"] = stage;
    t["Migrate"]["Progress"] = 42.0;
    for (int i = 0; i < fill; ++i) {
        t["Padding"].push_back(std::string(200, static_cast<char>('a' + i % 26)));
    }
    return t;
}

// A writer in a child process that reports each finished write on a pipe,
// so that a kill is timed from what the writer has done rather than from
// the clock, which knows nothing of this disk or build.
class ReportingWriter {
public:
    // The child runs `writes(report)`, calling report() after each write,
    // and then waits to be killed.
    template <class F>
    explicit ReportingWriter(F writes) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int out = fds[1];
            writes([out] {
                const char done = 'w';
                if (::write(out, &done, 1) != 1) {
                    ::_exit(3);
                }
            });
            for (;;) {
                ::pause();
            }
        }
        ::close(fds[1]);
        reports_ = fds[0];
    }
    ~ReportingWriter() {
        if (reports_ >= 0) {
            ::close(reports_);
        }
    }
    ReportingWriter(const ReportingWriter&) = delete;
    ReportingWriter& operator=(const ReportingWriter&) = delete;

    bool started() const { return pid_ > 0 && reports_ >= 0; }

    // Waits for the next report, two minutes at most.
    bool awaitReport() {
        pollfd pfd{reports_, POLLIN, 0};
        char report = 0;
        return ::poll(&pfd, 1, 120000) == 1 && ::read(reports_, &report, 1) == 1;
    }

    // Kills the writer after `delay` and gives the reports it made after the
    // last one awaited, or -1 when it had ended by itself.
    int killAfter(std::chrono::microseconds delay) {
        std::this_thread::sleep_for(delay);
        ::kill(pid_, SIGKILL);
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_ || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
            return -1;
        }
        int later = 0;
        char report = 0;
        while (::read(reports_, &report, 1) == 1) {
            ++later;
        }
        return later;
    }

private:
    pid_t pid_ = -1;
    int reports_ = -1;
};

}  // namespace

// The process may be killed at any moment, also in the middle of writing the
// state back: the file on disk must then still be one whole state, the old
// or the new, and never readable by others.
TEST(ClientConfigWriteLive, SurvivesSigkillAtAnyMoment) {
    char pattern[] = "/tmp/lumaport-crash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path file = dir / "client.json";
    const Tree first = state("stage1", 500);
    const Tree second = state("stage2", 700);
    { std::ofstream(file) << R"({"Migrate": {"Stage": "stage1"}})"; }
    // Readable by others before: each write makes it private.
    ::chmod(file.c_str(), 0644);

    std::mt19937 rng(20261216);
    // The child reports each finished write on a pipe, and every kill comes
    // a while after its first report. That while shrinks after a kill that
    // came two writes later and grows after one that came before the next
    // write ended, so the kills spread over a write or two on any disk and
    // build: both states must be seen, with further kills (up to a bound)
    // until they are.
    long reachUs = 12000;
    constexpr int kKills = 120;
    constexpr int kMostKills = 600;
    int seenFirst = 0;
    int seenSecond = 0;
    for (int kill = 0; kill < kMostKills && (kill < kKills || seenFirst == 0 || seenSecond == 0); ++kill) {
        ReportingWriter writer([&](const auto& report) {
            if (::chdir(dir.c_str()) != 0) {
                ::_exit(3);
            }
            for (;;) {
                lumaport::config::writeClientConfig(first);
                report();
                lumaport::config::writeClientConfig(second);
                report();
            }
        });
        ASSERT_TRUE(writer.started());
        ASSERT_TRUE(writer.awaitReport()) << "the writer finished no write in two minutes";
        const int later =
            writer.killAfter(std::chrono::microseconds(std::uniform_int_distribution<long>(0, reachUs)(rng)));
        ASSERT_GE(later, 0) << "the writer ended by itself";
        reachUs = later >= 2 ? std::max<long>(200, reachUs / 2) : later == 0 ? reachUs * 3 / 2 : reachUs;

        SCOPED_TRACE("kill " + std::to_string(kill));
        const auto read = lumaport::config::decode(readText(file));
        ASSERT_TRUE(read.ok()) << read.err->text;
        EXPECT_TRUE(read.value == first || read.value == second);
        seenFirst += read.value == first ? 1 : 0;
        seenSecond += read.value == second ? 1 : 0;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Whatever half-written copy a kill leaves behind holds the
        // password too: it must be as private as the file itself.
        if (::stat((dir / ".client.json.tmp").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0077, 0u);
        }
    }
    EXPECT_GT(seenFirst, 0);
    EXPECT_GT(seenSecond, 0);
    fs::remove_all(dir);
}

namespace {

// A state file before and after a large change.
class InterruptedWrite : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 20000; ++i) {
            newTree_["Filler"].push_back("padding that makes each write take a while " + std::to_string(i));
        }
        oldText_ = encodeIndented(oldTree_);
        newText_ = encodeIndented(newTree_);
        dir_.write("client.json", oldText_);
    }

    // Runs `work` in a child process and gives the signal that ended it.
    template <class F>
    int deathOfChild(F work) {
        const pid_t child = ::fork();
        if (child == 0) {
            work();
            ::_exit(0);
        }
        EXPECT_GE(child, 0);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    Tree oldTree_ = Tree::parse(R"({"Migrate": {"State": "old"}})");
    Tree newTree_ = Tree::parse(R"({"Migrate": {"State": "new"}, "Filler": []})");
    std::string oldText_;
    std::string newText_;
    TempDir dir_{TempDir::Enter::yes};
};

TEST_F(InterruptedWrite, DeathInsideTheWriteKeepsTheOldFile) {
    // The file-size limit kills the writer (SIGXFSZ) halfway through its
    // write, as a full disk would stop it.
    const std::size_t limit = newText_.size() / 2;
    const int signal = deathOfChild([&] {
        const rlimit noCore{0, 0};
        const rlimit size{limit, limit};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::setrlimit(RLIMIT_FSIZE, &size);
        writeClientConfig(newTree_);
    });
    EXPECT_EQ(signal, SIGXFSZ);
    const std::string now = dir_.read("client.json");
    EXPECT_TRUE(now == oldText_) << now.size() << " bytes";
}

TEST_F(InterruptedWrite, FullDiskKeepsTheOldFileAndLeavesNoPartialCopy) {
    // The write fails halfway (the size limit with its signal ignored gives
    // EFBIG, as a full disk gives ENOSPC): the writer lives on, the old state
    // stays whole, and the half-written copy with the password is gone.
    const std::size_t limit = newText_.size() / 2;
    const int signal = deathOfChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit size{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &size);
        writeClientConfig(newTree_);
    });
    EXPECT_EQ(signal, 0);
    EXPECT_EQ(dir_.read("client.json"), oldText_);
    EXPECT_FALSE(fs::exists(".client.json.tmp"));
    // Space again: the next save goes through.
    writeClientConfig(newTree_);
    EXPECT_EQ(dir_.read("client.json"), newText_);
}

TEST_F(InterruptedWrite, KillAtAnyMomentLeavesTheOldOrTheNewFile) {
    // Each round the child announces itself, writes the new state over the
    // old one and reports the finished write on a pipe. The parent kills it
    // a while after the announcement: the reach shrinks after a kill that
    // came after the report and grows after one that came before, so the
    // kills close in on the write's own length on any disk and build, and
    // both outcomes, the old file and the new, must be seen.
    const auto began = std::chrono::steady_clock::now();
    writeClientConfig(newTree_);
    long reachUs = std::max<long>(
        1000, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
    std::mt19937 rng(20261217);
    bool seenOld = false;
    bool seenNew = false;
    for (int round = 0; round < 80 && (round < 24 || !seenOld || !seenNew); ++round) {
        dir_.write("client.json", oldText_);
        ReportingWriter writer([&](const auto& report) {
            report();
            writeClientConfig(newTree_);
            report();
        });
        ASSERT_TRUE(writer.started());
        ASSERT_TRUE(writer.awaitReport()) << "the writer did not start in two minutes";
        const int later =
            writer.killAfter(std::chrono::microseconds(std::uniform_int_distribution<long>(0, reachUs)(rng)));
        EXPECT_GE(later, 0) << "the writer ended by itself";
        const bool finished = later >= 1;
        const std::string now = dir_.read("client.json");
        EXPECT_TRUE(now == oldText_ || now == newText_) << "round " << round << ": " << now.size() << " bytes";
        if (finished) {
            EXPECT_EQ(now, newText_) << "a reported write was lost";
        }
        seenOld = seenOld || now == oldText_;
        seenNew = seenNew || now == newText_;
        reachUs = finished ? std::max<long>(100, reachUs / 2) : reachUs * 3 / 2;
    }
    EXPECT_TRUE(seenOld);
    EXPECT_TRUE(seenNew);
}

}  // namespace
