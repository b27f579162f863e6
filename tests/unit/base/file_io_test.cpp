/*
 * Tests of Fd's ownership of a descriptor, of writeAll and of readFile. Fd is checked by probing
 * descriptors with fcntl after moves, reassignment, release and reset. writeAll is driven through
 * a small pipe while SIGUSR1 keeps interrupting it, and into a pipe with no reader. readFile is
 * checked at limits around a five-byte file, then on a missing path and on a directory. Each test
 * that changes a signal's handling restores it before it ends.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "base/fd.h"
#include "support/files.h"

namespace lumaport {
namespace {

// F_GETFD fails on a descriptor that is not open, so this tells whether it was closed without
// changing it.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhatItOwnsExactlyOnce) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    {
        Fd first(raw[0]);
        Fd second(std::move(first));
        // The moved-from Fd holds nothing, so its destructor at the end of the block must not
        // close raw[0] again.
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), raw[0]);
        Fd third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(raw[0]));
        Fd other(raw[1]);
        // Taking over another descriptor closes the one held before.
        third = std::move(other);
        EXPECT_FALSE(isOpen(raw[0]));
        EXPECT_TRUE(isOpen(raw[1]));
    }
    // Only third still held a descriptor when the block ended; first, second and other were
    // emptied by the moves.
    EXPECT_FALSE(isOpen(raw[1]));

    ASSERT_EQ(::pipe(raw), 0);
    {
        Fd kept(raw[0]);
        // release hands the number back without closing it, which is why raw[0] is still open
        // after the block and is closed by hand at the end.
        EXPECT_EQ(kept.release(), raw[0]);
        Fd same(raw[1]);
        same.reset(raw[1]);  // holding the same number again must not close it
        EXPECT_TRUE(isOpen(raw[1]));
    }
    EXPECT_TRUE(isOpen(raw[0]));
    EXPECT_FALSE(isOpen(raw[1]));
    ::close(raw[0]);
}

extern "C" void ignoreSignal(int) {}

// A signal that arrives while write blocks on a full pipe ends the call early:
// with what was written so far, or with EINTR before the first byte. The loop
// has to carry on from the right place in both cases.
TEST(WriteAll, ResumesAfterShortAndInterruptedWrites) {
    struct sigaction action {};
    // sa_flags stays zero, so the handler runs and the interrupted write returns instead of being
    // restarted.
    action.sa_handler = ignoreSignal;  // no SA_RESTART: interrupted calls return
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    Fd readEnd(raw[0]);
    Fd writeEnd(raw[1]);
    ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096);

    // The pattern changes with both the byte and its 4096-byte block, so a resumed write that
    // repeated or skipped a stretch would not compare equal.
    std::string payload(1 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 7 + i / 4096);
    }
    std::atomic<int> result{-1};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        result = writeAll(writeEnd.get(), payload);
        // Closing the write end lets the reader see end of file once every written byte is read.
        writeEnd.reset();
        done = true;
    });
    std::string received;
    char buf[1000];
    while (true) {
        // A signal is sent before each read while the writer runs, so its write is cut short again
        // and again.
        if (!done) {
            ::pthread_kill(writer.native_handle(), SIGUSR1);
        }
        const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file: writeAll has returned and the write end is closed.
        if (n <= 0) {
            break;
        }
        received.append(buf, static_cast<std::size_t>(n));
    }
    writer.join();
    ::sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(received == payload) << "received " << received.size() << " of " << payload.size() << " bytes";
}

TEST(WriteAll, GivesTheErrnoOfAFailedWrite) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    Fd writeEnd(raw[1]);
    ::close(raw[0]);
    // With SIGPIPE ignored, writing to a pipe with no reader returns EPIPE instead of ending the
    // test process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved {};
    ::sigaction(SIGPIPE, &ignore, &saved);
    EXPECT_EQ(writeAll(writeEnd.get(), "x"), EPIPE);
    ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(ReadFile, CutsOnlyWhatLiesBeyondTheLimit) {
    testsupport::TempDir dir;
    dir.write("f", "12345");
    struct Case {
        std::size_t limit;
        const char* bytes;
        bool cut;
    };
    // The file holds five bytes: a limit of 5 or kNoLimit reads them all without a cut, 4 keeps
    // "1234" and 0 keeps nothing, both marked cut.
    const Case cases[] = {{kNoLimit, "12345", false}, {5, "12345", false}, {4, "1234", true}, {0, "", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const FileRead read = readFile(dir.file("f"), c.limit);
        EXPECT_EQ(read.bytes, c.bytes);
        EXPECT_EQ(read.cut, c.cut);
        EXPECT_EQ(read.error, 0);
        EXPECT_TRUE(read.opened);
    }
    const FileRead missing = readFile(dir.file("missing"));
    EXPECT_FALSE(missing.opened);
    EXPECT_EQ(fileErrorText("open", dir.file("missing"), missing.error),
              "open " + dir.file("missing") + ": No such file or directory");
    // An empty name gives the directory itself, which opens and then reports EISDIR.
    const FileRead directory = readFile(dir.file(""));
    EXPECT_TRUE(directory.opened);
    EXPECT_EQ(directory.error, EISDIR);
}

}  // namespace
}  // namespace lumaport
