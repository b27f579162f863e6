#include "base/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"

namespace lumaport {

namespace {

// A path as the mending command takes it: quoted only when the shell would
// otherwise split or expand it.
std::string forShell(const std::string& path) {
    const bool plain = !path.empty() && path.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./+,:@%-") == std::string::npos;
    return plain ? path : shellQuote(path);
}

std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The paths in the texts are real paths, which a link's owner may have
// named: they reach the console and the log escaped.
Distrust unchecked(const std::string& path, std::string_view op, int error) {
    const std::string shown = escapeForTerminal(path);
    return {Distrust::Kind::unchecked, "Cannot check who may change " + shown + ": " + fileErrorText(op, shown, error),
            ""};
}

Distrust missing(const std::string& path) {
    return {Distrust::Kind::missing, escapeForTerminal(path) + " does not exist", ""};
}

// "/", "/a", "/a/b" for "/a/b": every folder from the top, then the path.
std::vector<std::string> chainOf(const std::string& real) {
    std::vector<std::string> chain{"/"};
    for (std::size_t slash = real.find('/', 1); real.size() > 1; slash = real.find('/', slash + 1)) {
        chain.push_back(real.substr(0, slash));
        if (slash == std::string::npos) {
            break;
        }
    }
    return chain;
}

std::optional<Distrust> judgeOne(const std::string& path, const struct stat& st, bool above) {
    const bool foreign = st.st_uid != 0 && st.st_uid != ::geteuid();
    bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (writable && above && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
        writable = false;
    }
    if (!writable && !foreign) {
        return std::nullopt;
    }
    const std::string quoted = escapeForTerminal(forShell(path));
    Distrust d;
    if (foreign) {
        d.text = "is owned by uid " + std::to_string(st.st_uid) + ", not root";
        d.mend = "chown root " + quoted;
    }
    if (writable) {
        d.text += foreign ? " and is writable by group or others" : "is writable by group or others";
        d.mend += foreign ? " && chmod go-w " + quoted : "chmod go-w " + quoted;
    }
    d.text = escapeForTerminal(path) + " " + d.text + " (mode " + octalMode(st.st_mode) + ")";
    return d;
}

}  // namespace

std::optional<Distrust> judgeTrust(const std::string& path) {
    // The real path, as the kernel walks it: a link, then "..", leads to the
    // link target's parent, not back to the folder that holds the link.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return missing(path);
        }
        return unchecked(path, "realpath", errno);
    }
    const std::vector<std::string> chain = chainOf(real.get());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        struct stat st {};
        if (::lstat(chain[i].c_str(), &st) != 0) {
            return errno == ENOENT ? missing(path) : unchecked(chain[i], "stat", errno);
        }
        if (auto unsafe = judgeOne(chain[i], st, i + 1 < chain.size())) {
            return unsafe;
        }
    }
    return std::nullopt;
}

Result<Fd> openTrustedFolder(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        return Result<Fd>::failure(errno == ENOENT || errno == ENOTDIR ? missing(path).text
                                                                       : unchecked(path, "realpath", errno).text);
    }
    const std::vector<std::string> chain = chainOf(real.get());
    Fd folder;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::string name = i == 0 ? "/" : chain[i].substr(chain[i].rfind('/') + 1);
        // A link or anything but a folder put in place since realpath fails
        // here: ELOOP or ENOTDIR.
        Fd next(::openat(i == 0 ? AT_FDCWD : folder.get(), name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!next.valid()) {
            return Result<Fd>::failure(fileErrorText("open", escapeForTerminal(chain[i]), errno));
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) {
            return Result<Fd>::failure(fileErrorText("stat", escapeForTerminal(chain[i]), errno));
        }
        if (auto unsafe = judgeOne(chain[i], st, i + 1 < chain.size())) {
            return Result<Fd>::failure(unsafe->text);
        }
        folder = std::move(next);
    }
    return Result<Fd>::success(std::move(folder));
}

std::string refusalLine(const Distrust& distrust) {
    if (distrust.kind != Distrust::Kind::unsafe) {
        return distrust.text;
    }
    return "Refusing to run: " + distrust.text +
           ", so another user could change what runs as root. Run: " + distrust.mend;
}

}  // namespace lumaport
