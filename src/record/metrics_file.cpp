#include "record/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_io.h"
#include "base/trusted_path.h"

namespace lumaport::record {

namespace {

// The collector reads only *.prom files: it never takes the temporary for a
// metrics file.
constexpr const char* kTempName = ".lumaport.prom.tmp";

std::string errorText(int error) { return std::strerror(error); }

// Clears `name` in `folder` for a file of ours: a file or a link is
// unlinked, an empty folder removed. False when something else holds it.
bool clear(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    return (errno == EISDIR || errno == EPERM) && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::optional<std::string> MetricsFolder::open(const std::string& file) {
    const std::string dir = file.substr(0, file.rfind('/'));
    Result<Fd> opened = openTrustedFolder(dir.empty() ? "/" : dir);
    if (!opened.ok()) {
        return opened.err->text;
    }
    folder_ = std::move(opened.value);
    file_ = file;
    return std::nullopt;
}

std::optional<std::string> MetricsFolder::write(const std::string& file, const std::string& text, config::Flush flush) {
    if (!folder_.valid() || file != file_) {
        folder_.reset();
        if (auto refused = open(file)) {
            return refused;
        }
    }
    const std::string name = file.substr(file.rfind('/') + 1);
    auto failed = replace(name, text, flush);
    if (failed) {
        // The folder may have gone or been replaced: the next write opens
        // and judges it again.
        folder_.reset();
    }
    return failed;
}

std::optional<std::string> MetricsFolder::replace(const std::string& name, const std::string& text,
                                                  config::Flush flush) {
    const int dir = folder_.get();
    // A folder that someone made under the temporary name, and that is not
    // empty, must not stop the writes for good: a name of this process then
    // takes its place.
    std::string temp = kTempName;
    if (!clear(dir, temp)) {
        temp = ".lumaport.prom." + std::to_string(::getpid()) + ".tmp";
        if (!clear(dir, temp)) {
            return errorText(errno);
        }
    }
    Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return errorText(errno);
    }
    // The mode is set explicitly: the creation mode is subject to the umask.
    int err = ::fchmod(fd.get(), 0644) == 0 ? 0 : errno;
    err = err != 0 ? err : writeAll(fd.get(), text);
    err = err != 0 || flush == config::Flush::no ? err : ::fsync(fd.get()) == 0 ? 0 : errno;
    if (::close(fd.release()) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        err = errno;
        // An empty folder in the file's place is removed; anything else in
        // it is not ours to take.
        if ((err == EISDIR || err == ENOTEMPTY || err == EEXIST) && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) {
            err = ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
        }
    }
    if (err != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return errorText(err);
    }
    if (flush == config::Flush::yes) {
        ::fsync(dir);
    }
    return std::nullopt;
}

}  // namespace lumaport::record
