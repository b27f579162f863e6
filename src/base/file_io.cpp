/*
 * Wraps the system calls for whole-file reading and writing, retrying interrupted calls and
 * returning errno instead of a message. readFile and readRegularFile open the file into an Fd that
 * closes it on every return, and both then read through readOpened. writeFile opens the file the
 * same way and hands the bytes to writeAll.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace lumaport {

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        // A write that takes no byte would otherwise loop for ever, so it is reported as EIO.
        if (n == 0) {
            return EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

FileRead readFile(const std::string& path, std::size_t limit) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        FileRead result;
        result.error = errno;
        return result;
    }
    return readOpened(fd.get(), limit);
}

FileRead readOpened(int fd, std::size_t limit) {
    FileRead result;
    result.opened = true;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result.error = errno;
            return result;
        }
        if (n == 0) {
            return result;
        }
        // Example: limit 100 with 80 bytes held and a read of 50 gives room 20, so those 20 are
        // kept and cut is set without reading further. A file of exactly the limit is not cut,
        // because the next read returns 0.
        const std::size_t room = limit - result.bytes.size();
        if (static_cast<std::size_t>(n) > room) {
            result.bytes.append(buf, room);
            result.cut = true;
            return result;
        }
        result.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

RegularRead readRegularFile(const std::string& path, std::size_t maxMiB) {
    RegularRead result;
    // O_NOFOLLOW makes the open of a link fail with ELOOP, and O_NONBLOCK keeps the open of a FIFO
    // from waiting for a writer.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        result.openError = errno;
        result.failure = errno == ELOOP ? path + " is a symbolic link" : fileErrorText("open", path, errno);
        return result;
    }
    struct stat st {};
    // The type is checked on the opened descriptor, so the file checked is the same file that is
    // then read.
    if (::fstat(fd.get(), &st) != 0) {
        result.failure = fileErrorText("stat", path, errno);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.failure = path + " is not a regular file";
        return result;
    }
    // MiB to bytes: 4 becomes 4 << 20 = 4194304.
    FileRead read = readOpened(fd.get(), maxMiB << 20);
    if (read.error != 0) {
        result.failure = fileErrorText("read", path, read.error);
    } else if (read.cut) {
        result.failure = path + " is larger than " + std::to_string(maxMiB) + " MiB";
    } else {
        result.bytes = std::move(read.bytes);
    }
    return result;
}

FileWrite writeFile(const std::string& path, std::string_view bytes, int flags, mode_t mode) {
    FileWrite result;
    const Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd.valid()) {
        result.error = errno;
        return result;
    }
    result.opened = true;
    result.error = writeAll(fd.get(), bytes);
    return result;
}

std::string fileErrorText(std::string_view op, std::string_view path, int error) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += std::strerror(error);
    return text;
}

}  // namespace lumaport
