// Whole-file reads and writes and the write-all loop, with the errno of a
// failure handed back so that each caller words its own message.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace lumaport {

// Writes every byte of `bytes` to `fd`, resuming after short writes and
// interruptions. Gives 0, or the errno of the failure (EIO when the
// descriptor takes no byte at all).
int writeAll(int fd, std::string_view bytes);

struct FileRead {
    // What was read, also the part before a read error or the cut.
    std::string bytes;
    // 0, or the errno of the failure; `opened` tells whether the open or a
    // later read failed.
    int error = 0;
    bool opened = false;
    // The file holds more than the limit: `bytes` are its first `limit`.
    bool cut = false;
};

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Reads `path` whole, up to `limit` bytes.
FileRead readFile(const std::string& path, std::size_t limit = kNoLimit);
// Reads an open descriptor from where it stands to its end, up to `limit`
// bytes, for a caller that chose the open's flags or checked the file first.
FileRead readOpened(int fd, std::size_t limit = kNoLimit);

// A file that someone else may have planted, read only when it is a regular
// file: not through a link, never waiting on a FIFO or a device (nor making
// one the controlling terminal), and at most `maxMiB` MiB.
struct RegularRead {
    std::string bytes;
    // Why the file was not read, worded for the user; empty when it was.
    std::string failure;
    // The open's errno (ENOENT: there is no such file), else 0.
    int openError = 0;
};
RegularRead readRegularFile(const std::string& path, std::size_t maxMiB);

struct FileWrite {
    // 0, or the errno of the failure; `opened` tells whether the open or the
    // write failed.
    int error = 0;
    bool opened = false;
};

// Opens `path` with the open(2) `flags` (O_CLOEXEC is added), creating it
// with `mode`, and writes `bytes` to it; the caller's flags decide whether
// an existing file is truncated, refused or followed through a link.
FileWrite writeFile(const std::string& path, std::string_view bytes, int flags, mode_t mode);

// "<op> <path>: <reason>", the form of every file error the program shows.
std::string fileErrorText(std::string_view op, std::string_view path, int error);

}  // namespace lumaport
