#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/json_encode.h"
#include "logging/log.h"

namespace lumaport::config {

using logging::logError;

namespace {

// Every number of a configuration tree is a 64-bit float.
void toFloats(Tree& t) {
    if (t.is_number_integer() || t.is_number_unsigned()) {
        t = Tree(t.get<double>());
    } else if (t.is_structured()) {
        for (auto& e : t) {
            toFloats(e);
        }
    }
}

Result<Tree> readJsonFile(const char* name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        return Result<Tree>::failure(std::string("open ") + name + ": " + std::strerror(errno));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return decode(ss.str());
}

bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Result<Tree> decode(std::string_view bytes) {
    // The tree is walked recursively (here and by the encoder), so a reply of a
    // few hundred kilobytes of "[" would overflow the stack. No file or reply
    // of ours nests more than a handful of levels.
    constexpr int kMaxDepth = 1000;
    struct TooDeep {};
    const auto limitDepth = [](int depth, Tree::parse_event_t event, Tree&) {
        if ((event == Tree::parse_event_t::object_start || event == Tree::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            throw TooDeep{};
        }
        return true;
    };
    Tree tree;
    try {
        tree = Tree::parse(bytes.begin(), bytes.end(), limitDepth);
    } catch (const Tree::exception& e) {
        return Result<Tree>::failure(e.what());
    } catch (const TooDeep&) {
        return Result<Tree>::failure("json: nested more than " + std::to_string(kMaxDepth) + " levels deep");
    }
    if (tree.is_null()) {
        return Result<Tree>::success(Tree::object());
    }
    if (!tree.is_object()) {
        return Result<Tree>::failure("json: cannot read a " + typeName(&tree) + " as an object");
    }
    toFloats(tree);
    return Result<Tree>::success(std::move(tree));
}

Result<Tree> readUserConfig() { return readJsonFile("user.json"); }

Result<Tree> readClientConfig() { return readJsonFile("client.json"); }

void writeClientConfig(const Tree& clientConfig) {
    static const char* kName = "client.json";
    static const char* kTemp = ".client.json.tmp";
    struct stat st {};
    if (::stat(kName, &st) != 0) {
        logError("Write client.json failed: %s", std::string("open client.json: ") + std::strerror(errno));
        return;
    }
    const std::string text = encodeIndented(clientConfig);
    const int fd = ::open(kTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logError("Write client.json failed: %s", std::string("open ") + kTemp + ": " + std::strerror(errno));
        return;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(kTemp, kName) != 0) {
        logError("Write client.json failed: %s", std::string(std::strerror(ok ? errno : savedErrno)));
        ::unlink(kTemp);
        return;
    }
    // The rename itself must reach the disk too, or a crash can bring back
    // the old name's content.
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void writeFile(const std::string& fileName, const std::string& context, unsigned filemode) {
    const int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(filemode));
    if (fd < 0) {
        logError("Write file %s failed: %s", fileName, std::string(std::strerror(errno)));
        return;
    }
    if (!writeAll(fd, context)) {
        logError("Write file %s failed: %s", fileName, std::string(std::strerror(errno)));
    }
    ::close(fd);
}

}  // namespace lumaport::config
