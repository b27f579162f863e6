#include "transfer/compression.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "config/compress.h"
#include "config/state.h"
#include "config/tree.h"
#include "support/files.h"
#include "support/scratch.h"
#include "transfer/rsync_io.h"
#include "transfer/state.h"
#include "transfer/transfer.h"

namespace lumaport::transfer {
namespace {

TEST(RsyncTools, VersionAndCompressionListFromTheVersionText) {
    struct Case {
        const char* text;
        const char* version;
        const char* compression;
    };
    const Case cases[] = {
        {"rsync  version 3.2.7  protocol version 31\nCopyright (C) 1996-2022\nCapabilities:\n    64-bit files\n"
         "Checksum list:\n    xxh128 xxh3 xxh64 (xxhash) md5 md4 none\nCompress list:\n    zstd lz4 zlibx zlib none\n"
         "Daemon auth list:\n    sha512 md5 md4\n",
         "3.2.7", "zstd lz4 zlibx zlib none"},
        {"rsync  version 3.1.2  protocol version 31\nCopyright (C) 1996-2015\nWeb site: http://rsync.samba.org/\n",
         "3.1.2", "zlib only"},
        {"rsync  version v3.0.9  protocol version 30\n", "v3.0.9", "zlib only"},
        {"", "unknown", "unknown"},
        {"sh: rsync: not found\n", "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const RsyncTools tools = parseRsyncVersion(c.text);
        EXPECT_EQ(tools.version, c.version);
        EXPECT_EQ(tools.compression, c.compression);
    }
}

TEST(RsyncIo, ReadsTheKernelCountersAndTheParentOfAProcess) {
    const auto io = parseProcIo("rchar: 123456789012\nwchar: 42\nsyscr: 7\nsyscw: 3\nread_bytes: 4096\n");
    ASSERT_TRUE(io);
    EXPECT_EQ(io->read, 123456789012ULL);
    EXPECT_EQ(io->written, 42U);
    EXPECT_FALSE(parseProcIo("syscr: 7\nwchar: 42\n"));
    EXPECT_FALSE(parseProcIo("rchar: x\nwchar: 42\n"));

    // A command name may hold spaces and parentheses; the last ")" ends it.
    const auto stat = parseProcStat("4242 (rsync (a) b) S 17 4242 4242 0 -1 4194560 189 0 0 0");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, "rsync (a) b");
    EXPECT_EQ(stat->parent, 17);
    EXPECT_FALSE(parseProcStat("4242 (rsync"));
    EXPECT_FALSE(parseProcStat("4242 (rsync) S"));
}

// A python under the name rsync that reads `mib` MiB and then waits.
std::vector<std::string> readingRsync(int mib) {
    return {"-c", "import time\nopen('/dev/zero','rb').read(" + std::to_string(mib) + " << 20)\ntime.sleep(30)"};
}

// The probe counts and the measurement ends only the runner's own child:
// another rsync below this process, whose pid /proc would show just as
// well, is neither counted nor touched.
TEST(RsyncIo, CountsAndEndsOnlyTheRunnersOwnRsync) {
    testsupport::TempDir dir;
    const auto fake = dir.path() / "rsync";
    std::filesystem::create_symlink("/usr/bin/python3", fake);
    const pid_t stranger = ::fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
        const auto args = readingRsync(64);
        ::execl(fake.c_str(), "rsync", args[0].c_str(), args[1].c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    RsyncIoProbe probe;
    EXPECT_FALSE(endRunningRsync());

    process::ExecResult r;
    std::thread runner([&] { r = executeRsyncDefault(fake.string(), readingRsync(4)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    IoCount count;
    while ((count = probe.sample()).read < (4U << 20) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(probe.measured());
    EXPECT_GE(count.read, 4U << 20);
    EXPECT_LT(count.read, 32U << 20) << "the stranger was counted";
    EXPECT_TRUE(endRunningRsync());
    runner.join();
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(runningRsync(), 0);
    EXPECT_FALSE(endRunningRsync());
    // What an ended process did still counts.
    EXPECT_GE(probe.sample().read, 4U << 20);

    EXPECT_EQ(::kill(stranger, 0), 0) << "the stranger was ended";
    ::kill(stranger, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
}

TEST(CompressionChoice, PlainMustBeClearlyFasterToWin) {
    EXPECT_TRUE(keepCompression(10.0, 12.5));
    EXPECT_FALSE(keepCompression(10.0, 12.6));
    EXPECT_TRUE(keepCompression(30.0, 12.0));
}

// Windows of 2 s against a plain pace of 10 MB/s.
TEST(CompressionChoice, TheCompressedWindowWaitsForDataThatCompresses) {
    constexpr std::uint64_t MB = 1000 * 1000;
    struct Case {
        const char* what;
        IoWindow window;
        std::optional<bool> keep;
    };
    const Case cases[] = {
        {"too short yet", {0.8, 0.8, 24 * MB, 8 * MB}, std::nullopt},
        {"text, link-bound: compression moves more", {2, 2, 50 * MB, 20 * MB}, true},
        {"text, compressor-bound below the plain pace", {2, 2, 14 * MB, 5 * MB}, false},
        {"already-compressed data at the plain pace: go on", {2, 6, 20 * MB, 20 * MB}, std::nullopt},
        {"already-compressed data, compressor slower than plain", {2, 6, 12 * MB, 12 * MB}, false},
        {"incompressible to the end of the longest window: a tie", {2, 30, 20 * MB, 20 * MB}, true},
        {"enough bytes before the 2 s", {1.2, 1.2, 40 * MB, 10 * MB}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(judgeCompressed(c.window, 10.0 * MB), c.keep);
    }
    // A stalled window shows nothing of the data: no verdict on it yet.
    EXPECT_EQ(judgeCompressed({2, 2, 0, 0}, 0), std::nullopt);
    EXPECT_FALSE(judgePlain({0.8, 0.8, 0, 60 * MB}));
    EXPECT_TRUE(judgePlain({1.0, 1.0, 0, 40 * MB}));
    EXPECT_TRUE(judgePlain({2.0, 2.0, 0, 1 * MB}));
}

// The measurement's rsync runs through the replaceable runner; `program`
// stands in for rsync in its passes, which then end with 0.
class MeasuredPass {
public:
    explicit MeasuredPass(std::string program) : program_(std::move(program)), saved_(executeRsync) {
        executeRsync = [this](const std::string&, const std::vector<std::string>& args) {
            runs.push_back(args);
            if (runs.size() == 1 && !program_.empty()) {
                return executeRsyncDefault(program_, {"30"});
            }
            return process::ExecResult{"", "", 0};
        };
    }
    ~MeasuredPass() { executeRsync = saved_; }
    MeasuredPass(const MeasuredPass&) = delete;
    MeasuredPass& operator=(const MeasuredPass&) = delete;

    std::vector<std::vector<std::string>> runs;

private:
    std::string program_;
    process::ExecuteFn saved_;
};

bool has(const std::vector<std::string>& args, const std::string& arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

void useAuto(const char* more) {
    config::gClientConfig.replace(config::Tree::parse(
        std::string(R"({"Client":{"Rsync":{"RemoteIp":"127.0.0.9","Compress":"auto")") + more + "}}}"));
}

// With --checksum rsync reads each file once more; the windows run without
// it, and the pass runs again with it so that the setting still holds.
TEST(CompressionMeasurement, ChecksumReadsAreNotMeasuredAndTheSettingStillHolds) {
    testsupport::Scratch scratch;
    useAuto(R"(,"Checksum":true)");
    MeasuredPass pass("");
    EXPECT_TRUE(execCopyPass().ok());
    ASSERT_EQ(pass.runs.size(), 2u);
    EXPECT_FALSE(has(pass.runs[0], "--checksum"));
    EXPECT_FALSE(has(pass.runs[0], "--partial"));
    EXPECT_TRUE(has(pass.runs[1], "--checksum"));
    EXPECT_TRUE(has(pass.runs[1], "--partial"));
    EXPECT_EQ(pass.runs[1].front(), kCompressedFlags);
}

// An rsync that /proc cannot count (here one under another name) must not
// copy the whole pass plain and without a partial file.
TEST(CompressionMeasurement, AnRsyncThatCannotBeMeasuredGetsCompressionAndPartialBack) {
    testsupport::Scratch scratch;
    useAuto("");
    MeasuredPass pass("/bin/sleep");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(execCopyPass().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    ASSERT_EQ(pass.runs.size(), 2u);
    EXPECT_EQ(pass.runs[0].front(), kPlainFlags);
    EXPECT_EQ(pass.runs[1].front(), kCompressedFlags);
    EXPECT_TRUE(has(pass.runs[1], "--partial"));
    EXPECT_TRUE(scratch.logged("INFO Compression: chose on (rsync could not be measured)."));
    EXPECT_EQ(config::gClientConfig.getString(config::kCompressChoiceKey), "on");
}

}  // namespace
}  // namespace lumaport::transfer
