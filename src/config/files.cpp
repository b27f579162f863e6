#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Whether a parse error may quote the text it stopped in. The parser's
// "last read" excerpt can span several values, so for a configuration file it
// could show a password or a secret key.
enum class Echo { keep, drop };

// The parser's message without its internal exception id.
std::string parseErrorText(const Tree::exception& e, Echo echo) {
    std::string text = e.what();
    if (!text.empty() && text[0] == '[') {
        if (const auto end = text.find("] "); end != std::string::npos) {
            text.erase(0, end + 2);
        }
    }
    // The excerpt is the file's own text and may hold quotes and semicolons,
    // so nothing after its start can be told apart from it: all of it goes.
    if (const auto excerpt = text.find("; last read: "); echo == Echo::drop && excerpt != std::string::npos) {
        text.erase(excerpt);
    }
    return text;
}

Result<Tree> parseObject(std::string_view bytes, Echo echo) {
    Tree tree;
    try {
        tree = Tree::parse(bytes.begin(), bytes.end());
    } catch (const Tree::exception& e) {
        return Result<Tree>::failure(parseErrorText(e, echo));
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

Result<std::string> readWhole(const char* name) {
    FileRead read = readFile(name);
    if (read.error != 0) {
        return Result<std::string>::failure(fileErrorText(read.opened ? "read" : "open", name, read.error));
    }
    return Result<std::string>::success(std::move(read.bytes));
}

Result<Tree> readConfigFile(const char* name) {
    auto text = readWhole(name);
    if (!text.ok()) {
        logError(std::string("Open ") + name + " failed: %s.", text.err->text);
        return Result<Tree>::failure(text.err->text);
    }
    auto tree = parseObject(text.value, Echo::drop);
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
    auto tree = parseObject(bytes, Echo::keep);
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
    // A symlinked client.json keeps its link: the new file replaces the
    // link's target, in the target's directory (rename is atomic only there).
    char* real = ::realpath("client.json", nullptr);
    if (real == nullptr) {
        logError("Open client.json failed: %s.", fileErrorText("open", "client.json", errno));
        return;
    }
    const std::string target = real;
    std::free(real);
    if (auto failed = replaceFile(target, ".client.json.tmp", text, 0600, Flush::yes)) {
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
    // Truncated: a shorter text over an older, longer file must not leave
    // the old tail behind (the kernel configuration copy is rewritten on
    // every check).
    writeWithFlags(fileName, context, O_RDWR | O_CREAT | O_TRUNC, filemode);
}

void createFile(const std::string& fileName, const std::string& text, unsigned filemode) {
    writeWithFlags(fileName, text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, filemode);
}

}  // namespace lumaport::config
