#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/fd.h"
#include "base/file_io.h"
#include "config/json_encode.h"
#include "config/state.h"
#include "logging/log.h"

namespace lumaport::config {

using logging::logError;

namespace {

// Deeper nesting than any configuration or reply has; it bounds the
// recursion of the walks below against a hostile reply body.
constexpr int kMaxDepth = 512;

// Every number of a configuration tree is a 64-bit float.
Status toFloats(Tree& t, int depth) {
    if (depth > kMaxDepth) {
        return fail("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    if (t.is_number()) {
        t = Tree(t.get<double>());
    } else if (t.is_structured()) {
        for (auto& e : t) {
            if (Status s = toFloats(e, depth + 1)) {
                return s;
            }
        }
    }
    return std::nullopt;
}

// The parser's message without its internal exception id and without its
// "last read" excerpt: the excerpt can span several values, so it could show
// a password or a secret key of a configuration file or of a reply, and
// quotes bytes that a peer chose, terminal controls included.
std::string parseErrorText(const Tree::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text[0] == '[') {
        if (const auto end = text.find("] "); end != std::string::npos) {
            text.erase(0, end + 2);
        }
    }
    // The excerpt is the file's own text and may hold quotes and semicolons,
    // so nothing after its start can be told apart from it: all of it goes.
    if (const auto excerpt = text.find("; last read: "); excerpt != std::string::npos) {
        text.erase(excerpt);
    }
    return text;
}

Result<Tree> parseObject(std::string_view bytes) {
    Tree tree;
    try {
        tree = Tree::parse(bytes.begin(), bytes.end());
    } catch (const Tree::exception& e) {
        return Result<Tree>::failure(parseErrorText(e));
    }
    if (tree.is_null()) {
        return Result<Tree>::success(Tree::object());
    }
    if (!tree.is_object()) {
        return Result<Tree>::failure("json: cannot read " + typeName(&tree) + " as an object");
    }
    if (Status s = toFloats(tree, 0)) {
        return Result<Tree>::failure(s->text);
    }
    return Result<Tree>::success(std::move(tree));
}

// Far more than any configuration holds (twenty data disks are a few KiB).
constexpr std::size_t kMaxConfigMiB = 1;

Result<Tree> readConfigFile(const char* name) {
    // Only a regular file: a FIFO or a device would hang or never end the
    // read, and client.json is written back, which must not go through a
    // link.
    const RegularRead read = readRegularFile(name, kMaxConfigMiB);
    if (!read.failure.empty()) {
        logError(std::string("Open ") + name + " failed: %s.", read.failure);
        return Result<Tree>::failure(read.failure);
    }
    auto tree = parseObject(read.bytes);
    if (!tree.ok()) {
        logError(std::string("Unmarshal ") + name + " failed: %s.", tree.err->text);
    }
    return tree;
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectory(const std::string& dir) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        ::fsync(fd.get());
    }
}

}  // namespace

Result<Tree> decode(std::string_view bytes) {
    auto tree = parseObject(bytes);
    if (!tree.ok()) {
        logError("Decode response failed: %s", tree.err->text);
    }
    return tree;
}

Result<Tree> readUserConfig() { return readConfigFile("user.json"); }

Result<Tree> readClientConfig() { return readConfigFile("client.json"); }

std::optional<ReplaceFailure> replaceFile(const std::string& path, const std::string& tempName, const std::string& text,
                                          unsigned mode, Flush flush) {
    const std::string dir = directoryOf(path);
    const std::string temp = dir + "/" + tempName;
    // Created afresh and exclusively: a file or a hard link planted under the
    // temporary name is only unlinked, never truncated or given our mode.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        return ReplaceFailure{ReplaceFailure::Step::open, errno, temp};
    }
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        return ReplaceFailure{ReplaceFailure::Step::open, errno, temp};
    }
    // The mode is set explicitly: the creation mode is subject to the umask.
    int err = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    err = err != 0 ? err : writeAll(fd.get(), text);
    err = err != 0 || flush == Flush::no ? err : ::fsync(fd.get()) == 0 ? 0 : errno;
    if (::close(fd.release()) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(temp.c_str());
        return ReplaceFailure{ReplaceFailure::Step::write, err, temp};
    }
    // The rename must reach the disk too, or a crash can bring back the old
    // directory entry.
    if (flush == Flush::yes) {
        syncDirectory(dir);
    }
    return std::nullopt;
}

void writeClientConfig(const Tree& clientConfig) {
    const std::string text = encodeIndented(clientConfig);
    std::lock_guard lock(gWriteMutex);
    // The new file replaces the directory entry itself: a link put in the
    // place of client.json is replaced, never written through.
    struct stat st {};
    if (::lstat("client.json", &st) != 0) {
        logError("Open client.json failed: %s.", fileErrorText("open", "client.json", errno));
        return;
    }
    if (auto failed = replaceFile("client.json", ".client.json.tmp", text, 0600, Flush::yes)) {
        if (failed->step == ReplaceFailure::Step::open) {
            logError("Open client.json failed: %s.", fileErrorText("open", failed->temp, failed->err));
        } else {
            logError("Write client.json failed: %s.", fileErrorText("write", "client.json", failed->err));
        }
    }
}

void saveClientConfig() {
    gClientConfig.read([](const Tree& tree) { writeClientConfig(tree); });
}

namespace {

void writeWithFlags(const std::string& fileName, const std::string& text, int flags, unsigned filemode) {
    const FileWrite written = lumaport::writeFile(fileName, text, flags, static_cast<mode_t>(filemode));
    if (written.error != 0) {
        logError("Write file[%s] failed: %s.", fileName,
                 fileErrorText(written.opened ? "write" : "open", fileName, written.error));
    }
}

}  // namespace

void writeFile(const std::string& fileName, const std::string& context, unsigned filemode) {
    // A new file each time, so that a shorter text never leaves an older
    // tail behind (the kernel configuration copy is rewritten on every
    // check), and created exclusively without following a link: whatever
    // was planted under the name, a link or a hard link to another file, is
    // only unlinked.
    if (::unlink(fileName.c_str()) != 0 && errno != ENOENT) {
        logError("Write file[%s] failed: %s.", fileName, fileErrorText("open", fileName, errno));
        return;
    }
    createFile(fileName, context, filemode);
}

void createFile(const std::string& fileName, const std::string& text, unsigned filemode) {
    writeWithFlags(fileName, text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, filemode);
}

}  // namespace lumaport::config
