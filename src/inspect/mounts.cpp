/*
 * Reads the kernel mount table and flags mounts whose file system is a network share, FUSE or
 * memory file system. It also decides whether rsync exclude lines already leave a directory's
 * content out, builds such lines, and measures used space with a time limit. parseMountInfo splits
 * each line on blanks, finds the "-" separator and keeps the mount point and the type after it.
 * Pattern tests go through fnmatch with FNM_PATHNAME, and each covering test is tried on the
 * directory and each of its parents.
 */
#include "inspect/mounts.h"

#include <fnmatch.h>
#include <sys/statvfs.h>

#include <array>
#include <future>
#include <memory>
#include <thread>

#include "base/file_io.h"
#include "base/text.h"
#include "inspect/state.h"

namespace lumaport::inspect {

namespace {

// The mount table of a large host is some hundred KiB.
constexpr std::size_t kMountInfoLimit = std::size_t{16} << 20;

// "\040" for a blank, "\011" for a tab, "\012" for a line feed, "\134" for a
// backslash.
std::string unescapeOctal(std::string_view field) {
    // Decodes a backslash followed by three octal digits into one byte; any other backslash is
    // kept. For "a\040b", the value is 0*64 + 4*8 + 0 = 32, a blank, so the result is "a b".
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto digit = [](char c) { return c >= '0' && c <= '7'; };
            if (digit(field[i + 1]) && digit(field[i + 2]) && digit(field[i + 3])) {
                out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Splits on single blanks and drops empty pieces, so runs of blanks give no empty fields. Tabs are
// not separators.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < line.size()) {
        const std::size_t blank = line.find(' ', start);
        const std::size_t end = blank == std::string_view::npos ? line.size() : blank;
        if (end > start) {
            out.push_back(line.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

bool matches(const std::string& pattern, const std::string& text) {
    return ::fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME) == 0;
}

// The directory itself and each directory above it, "/" left out.
std::vector<std::string> selfAndParents(const std::string& path) {
    // "/var/lib/x" gives "/var/lib/x", "/var/lib", "/var", and "/" gives an empty list.
    std::vector<std::string> out;
    std::string p = path;
    while (p.size() > 1) {
        out.push_back(p);
        const std::size_t slash = p.rfind('/');
        p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
    }
    return out;
}

// With no slash, npos + 1 wraps to 0, so the whole string is returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether one exclude rule leaves out `dir` itself or everything in it.
bool patternCovers(std::string pattern, const std::string& dir) {
    // Trailing slashes are removed, so "/tmp/" is read as "/tmp". At least one character always
    // remains.
    while (pattern.size() > 1 && pattern.back() == '/') {
        pattern.pop_back();
    }
    // "dir/*", "dir/**", "dir/***": the content of dir.
    std::string content;
    for (const char* tail : {"/***", "/**", "/*"}) {
        if (pattern.size() > std::string_view(tail).size() && pattern.ends_with(tail)) {
            content = pattern.substr(0, pattern.size() - std::string_view(tail).size());
            break;
        }
    }
    // front() is safe because callers pass only non-empty lines, and the trim above never empties
    // a pattern.
    const bool anchored = pattern.front() == '/';
    const bool hasSlash = pattern.find('/') != std::string::npos;
    for (const std::string& d : selfAndParents(dir)) {
        if (anchored) {
            if (matches(pattern, d) || (!content.empty() && matches(content, d))) {
                return true;
            }
        } else if (!hasSlash) {
            // A bare name matches that name at any depth.
            if (matches(pattern, baseName(d))) {
                return true;
            }
        } else {
            // Unanchored with a slash: matched against the end of the path.
            for (std::size_t at = d.find('/'); at != std::string::npos; at = d.find('/', at + 1)) {
                const std::string tail = d.substr(at + 1);
                if (matches(pattern, tail) || (!content.empty() && matches(content, tail))) {
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

std::vector<Mount> parseMountInfo(std::string_view text) {
    std::vector<Mount> mounts;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const auto f = fields(text.substr(start, end - start));
        start = end + 1;
        // id parent major:minor root point options [optional...] - type source super
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") {
            ++dash;
        }
        if (f.size() < 5 || dash + 1 >= f.size()) {
            continue;
        }
        mounts.push_back({unescapeOctal(f[4]), unescapeOctal(f[dash + 1])});
    }
    return mounts;
}

std::vector<Mount> listMounts() {
    const FileRead read = readFile(gMountInfoPath, kMountInfoLimit);
    // Any read error gives an empty list rather than a failure.
    return read.error == 0 ? parseMountInfo(read.bytes) : std::vector<Mount>{};
}

// Types must match exactly and are case-sensitive. Any "fuse."-prefixed subtype, such as
// "fuse.sshfs", also counts.
bool isForeignType(const std::string& type) {
    static const std::array<const char*, 19> kForeign = {
        "nfs", "nfs4", "cifs",  "smb3", "smbfs",   "ncpfs", "9p",    "ceph",  "glusterfs", "lustre",
        "afs", "gfs2", "ocfs2", "fuse", "fuseblk", "tmpfs", "ramfs", "davfs", "sshfs"};
    if (type.starts_with("fuse.")) {
        return true;
    }
    for (const char* t : kForeign) {
        if (type == t) {
            return true;
        }
    }
    return false;
}

bool excludedByPatterns(const std::string& path, const std::vector<std::string>& patterns) {
    // Each line is trimmed. Blank lines, lines starting with '#' or ';', and "+ " include rules
    // are skipped, and a "- " prefix is removed. The first rule that covers `path` decides.
    for (std::string line : patterns) {
        line = trimSpace(line);
        if (line.empty() || line[0] == '#' || line[0] == ';' || line.starts_with("+ ")) {
            continue;
        }
        if (line.starts_with("- ")) {
            line = line.substr(2);
        }
        if (!line.empty() && patternCovers(line, path)) {
            return true;
        }
    }
    return false;
}

std::string escapeWildcards(const std::string& path) {
    std::string out;
    // "/mnt/a*b" becomes "/mnt/a\*b".
    for (const char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string excludeLineFor(const std::string& path) { return escapeWildcards(path) + "/*"; }

std::optional<double> usedBytes(const std::string& path, std::chrono::milliseconds limit) {
    // Asked in a task of its own that is left behind when it does not come
    // back in time: a hard-mounted share of a lost server blocks for ever.
    auto answer = std::make_shared<std::promise<std::optional<double>>>();
    std::future<std::optional<double>> result = answer->get_future();
    std::thread([answer, path] {
        struct statvfs st {};
        if (::statvfs(path.c_str(), &st) != 0) {
            answer->set_value(std::nullopt);
            return;
        }
        // Used space is (total - free) times fragment size. For example, 1000 blocks with 400 free
        // at 4096 bytes is 2,457,600. f_bfree counts root-reserved blocks as free.
        answer->set_value(static_cast<double>(st.f_blocks - st.f_bfree) * static_cast<double>(st.f_frsize));
    }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    return result.get();
}

}  // namespace lumaport::inspect
