#include "journal/watch.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "base/file_io.h"
#include "journal/open_files.h"

namespace lumaport::journal {

namespace {

// Every kind of change to a name or to what it holds; opening and reading
// are left out. FAN_CLOSE_WRITE catches a write through a shared mapping
// once the file is closed.
constexpr std::uint64_t kMask =
    FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR;
constexpr std::size_t kBufferBytes = 256 * 1024;
// Paths of directories kept for the events that follow; dropped whole when
// full, since they are found again on demand.
constexpr std::size_t kMaxCachedDirs = 16384;
// What one cached directory takes: its handle, its path, the node.
constexpr std::size_t kCachedDirBytes = 256;
constexpr int kPollMs = 1000;
// Tries of a changed name's handle that the kernel refused for want of
// memory, a few milliseconds apart (31 ms in all).
constexpr int kOpenAttempts = 6;

std::string errnoText(int err) { return std::strerror(err); }

// mountinfo writes a blank, tab, newline and backslash in a path as an
// octal escape.
std::string unescapeMountPath(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto end = line.find(' ');
        if (end != 0) {
            out.push_back(line.substr(0, end));
        }
        if (end == std::string_view::npos) {
            break;
        }
        line.remove_prefix(end + 1);
    }
    return out;
}

std::optional<std::string> readAll(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    FileRead read = readOpened(fd, 16 * 1024 * 1024);
    if (read.error != 0 || read.cut) {
        return std::nullopt;
    }
    return std::move(read.bytes);
}

// File systems whose content other machines change too (network and
// cluster file systems, and FUSE, which any program can back): no mark
// here sees those changes.
const char* sharedFileSystem(__fsword_t type) {
    struct Known {
        unsigned long magic;
        const char* name;
    };
    static constexpr Known kShared[] = {
        {0x6969, "NFS"},        {0xFF534D42, "CIFS"},     {0xFE534D42, "SMB"},   {0x517B, "SMB"},
        {0x00C36400, "CephFS"}, {0x01161970, "GFS2"},     {0x7461636F, "OCFS2"}, {0x65735546, "FUSE"},
        {0x5346414F, "AFS"},    {0x6B414653, "AFS"},      {0x01021997, "9P"},    {0x0BD00BD0, "Lustre"},
        {0x47504653, "GPFS"},   {0x13661366, "OrangeFS"},
    };
    for (const Known& k : kShared) {
        if (static_cast<unsigned long>(type) == k.magic) {
            return k.name;
        }
    }
    return nullptr;
}

std::string deviceOf(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

}  // namespace

namespace {

// Each mount of mountinfo's text, in its order: its mount ID, point
// (absolute), device number and type.
template <typename Each>
void forEachMount(std::string_view mountinfo, Each each) {
    while (!mountinfo.empty()) {
        const auto end = mountinfo.find('\n');
        const std::string_view line = mountinfo.substr(0, end);
        mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
        const auto f = fields(line);
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") {
            ++dash;
        }
        if (f.size() < 5 || dash + 1 >= f.size()) {
            continue;
        }
        each(f[0], unescapeMountPath(f[4]), f[2], f[dash + 1]);
    }
}

}  // namespace

std::vector<TreeMount> treeMounts(std::string_view mountinfo, const JournalFilter& filter) {
    std::vector<TreeMount> mounts;
    forEachMount(mountinfo,
                 [&](std::string_view id, std::string point, std::string_view device, std::string_view type) {
                     const auto rel = filter.relative(point);
                     // A mount whose whole content the copy leaves out (/proc, /sys)
                     // needs no mark: any name in it is excluded.
                     if (!rel || (!rel->empty() && filter.excludesAllUnder(*rel))) {
                         return;
                     }
                     mounts.push_back({std::move(point), std::string(device), std::string(type), std::string(id)});
                 });
    return mounts;
}

std::vector<std::string> unmarkedMountPoints(std::string_view mountinfo, const JournalFilter& filter) {
    std::vector<std::string> points;
    forEachMount(mountinfo, [&](std::string_view, const std::string& point, std::string_view, std::string_view) {
        const auto rel = filter.relative(point);
        if (rel && !rel->empty() && filter.excludesAllUnder(*rel) && !filter.excludedDir(*rel)) {
            points.push_back(*rel);
        }
    });
    return points;
}

JournalWatch::JournalWatch(std::string root, JournalFilter filter, std::size_t maxBytes)
    : root_(std::move(root)), filter_(std::move(filter)), maxBytes_(maxBytes) {
    std::lock_guard lock(mu_);
    start();
    if (!failure_) {
        reader_ = std::thread([this] { run(); });
    }
}

JournalWatch::~JournalWatch() {
    if (stopWrite_.valid()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopWrite_.get(), &byte, 1);
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

void JournalWatch::fail(std::string why) {
    if (failure_) {
        return;
    }
    failure_ = std::move(why);
    // Removes the marks and frees the kernel's queue: nothing later can
    // make the journal whole again.
    fan_.reset();
    paths_.clear();
    dirs_.clear();
}

void JournalWatch::start() {
    // A 32-bit process has too little address space for the journal of a
    // big server, and its kernel interfaces are the least tried.
    if constexpr (sizeof(void*) < 8) {
        fail("the 32-bit build keeps no journal");
        return;
    }
    fan_.reset(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME | FAN_REPORT_FID,
                               O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!fan_.valid()) {
        const int err = errno;
        if (err == ENOSYS) {
            fail("this kernel has no fanotify");
        } else if (err == EINVAL) {
            fail("this kernel cannot report the names of changes (Linux 5.9 or later can)");
        } else {
            fail("fanotify_init: " + errnoText(err));
        }
        return;
    }
    mountinfo_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    const auto text = mountinfo_.valid() ? readAll(mountinfo_.get()) : std::nullopt;
    if (!text) {
        fail("the mounts cannot be read from /proc/self/mountinfo");
        return;
    }
    mounts_ = treeMounts(*text, filter_);
    struct stat rootStat {};
    if (::stat(root_.c_str(), &rootStat) != 0) {
        fail("stat " + root_ + ": " + errnoText(errno));
        return;
    }
    // The tree's own file system, then each one mounted in it. A file
    // system seen at two places of the tree would be journaled under one
    // of them only.
    std::vector<std::string> points{root_};
    std::set<std::string> devices{deviceOf(rootStat.st_dev)};
    for (const TreeMount& m : mounts_) {
        if (m.point == root_) {
            continue;
        }
        if (!devices.insert(m.device).second) {
            fail("the file system of " + m.point + " is mounted more than once in the tree");
            return;
        }
        points.push_back(m.point);
    }
    for (const std::string& point : points) {
        Fd fd(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct statfs fs {};
        if (!fd.valid() || ::fstatfs(fd.get(), &fs) != 0) {
            fail("the file system at " + point + " cannot be opened: " + errnoText(errno));
            return;
        }
        if (const char* remote = sharedFileSystem(fs.f_type)) {
            fail("the file system at " + point + " is " + remote + ", whose changes can come from other machines");
            return;
        }
        if (::fanotify_mark(fan_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, point.c_str()) != 0) {
            fail("the file system at " + point + " cannot be marked: " + errnoText(errno));
            return;
        }
        int id[2];
        static_assert(sizeof id == sizeof fs.f_fsid);
        std::memcpy(id, &fs.f_fsid, sizeof id);
        // Events name their file system by this id only: two with the same
        // one (disks cloned from one image, a snapshot) cannot be told
        // apart.
        const auto [same, added] = byFsid_.try_emplace({id[0], id[1]}, Mount{std::move(fd), point});
        if (!added) {
            fail("the file systems at " + same->second.point + " and " + point +
                 " have the same id, so their changes cannot be told apart");
            return;
        }
    }
    unmarked_ = unmarkedMountPoints(*text, filter_);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail("pipe: " + errnoText(errno));
        return;
    }
    stopRead_.reset(pipeFds[0]);
    stopWrite_.reset(pipeFds[1]);
    buffer_.resize(kBufferBytes);
}

void JournalWatch::run() {
    while (true) {
        pollfd p[3] = {{stopRead_.get(), POLLIN, 0}, {-1, POLLIN, 0}, {mountinfo_.get(), POLLPRI, 0}};
        {
            std::lock_guard lock(mu_);
            if (failure_) {
                return;
            }
            p[1].fd = fan_.get();
        }
        if (::poll(p, 3, kPollMs) < 0 && errno != EINTR) {
            std::lock_guard lock(mu_);
            fail("poll: " + errnoText(errno));
            return;
        }
        if (p[0].revents != 0) {
            return;
        }
        std::lock_guard lock(mu_);
        if ((p[2].revents & (POLLPRI | POLLERR)) != 0) {
            checkMountsLocked();
        }
        drainLocked();
    }
}

void JournalWatch::checkMountsLocked() {
    if (failure_) {
        return;
    }
    const auto text = readAll(mountinfo_.get());
    if (!text) {
        fail("the mounts cannot be read from /proc/self/mountinfo");
    } else if (treeMounts(*text, filter_) != mounts_) {
        fail("a file system was mounted or unmounted in the tree");
    }
}

void JournalWatch::drainLocked() {
    while (!failure_) {
        const ssize_t n = ::read(fan_.get(), buffer_.data(), buffer_.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                fail("reading the events: " + errnoText(errno));
            }
            break;
        }
        // An event with a name is not padded: records are read by copy,
        // never in place.
        const auto length = static_cast<std::size_t>(n);
        std::size_t at = 0;
        fanotify_event_metadata meta{};
        while (!failure_ && at + sizeof meta <= length) {
            std::memcpy(&meta, buffer_.data() + at, sizeof meta);
            if (meta.event_len < sizeof meta || at + meta.event_len > length) {
                break;
            }
            handleLocked(meta, buffer_.data() + at, meta.event_len);
            at += meta.event_len;
        }
        if (!failure_ && paths_.bytes() + dirs_.size() * kCachedDirBytes > maxBytes_) {
            fail("the journal outgrew its memory bound of " + std::to_string(maxBytes_ / (1024 * 1024)) + " MiB");
        }
    }
}

namespace {

// One file identifier record of an event: its file system, the handle
// (copied where open_by_handle_at may read it), and the entry's name when
// the record has one.
struct FidRecord {
    int fsid[2] = {0, 0};
    alignas(file_handle) unsigned char handle[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    std::optional<std::string> name;

    file_handle* fh() { return reinterpret_cast<file_handle*>(handle); }
    std::string key() {
        file_handle head{};
        std::memcpy(&head, handle, sizeof head);
        std::string k(reinterpret_cast<const char*>(fsid), sizeof fsid);
        k.append(reinterpret_cast<const char*>(handle), sizeof head + head.handle_bytes);
        return k;
    }
};

std::optional<FidRecord> readFid(const char* record, std::size_t length, bool named) {
    constexpr std::size_t kFsid = sizeof(fanotify_event_info_header);
    constexpr std::size_t kHandle = kFsid + sizeof(__kernel_fsid_t);
    file_handle head{};
    if (length < kHandle + sizeof head) {
        return std::nullopt;
    }
    FidRecord fid;
    std::memcpy(fid.fsid, record + kFsid, sizeof fid.fsid);
    std::memcpy(&head, record + kHandle, sizeof head);
    if (head.handle_bytes > MAX_HANDLE_SZ || kHandle + sizeof head + head.handle_bytes > length) {
        return std::nullopt;
    }
    std::memcpy(fid.handle, record + kHandle, sizeof head + head.handle_bytes);
    if (named) {
        const std::size_t at = kHandle + sizeof head + head.handle_bytes;
        const std::size_t size = ::strnlen(record + at, length - at);
        fid.name = std::string(record + at, size);
    }
    return fid;
}

}  // namespace

void JournalWatch::handleLocked(const fanotify_event_metadata& m, const char* event, std::size_t length) {
    if (m.vers != FANOTIFY_METADATA_VERSION) {
        fail("the kernel's events have an unknown format");
        return;
    }
    if ((m.mask & FAN_Q_OVERFLOW) != 0) {
        fail("the event queue overflowed");
        return;
    }
    std::optional<FidRecord> dir;
    std::optional<FidRecord> object;
    fanotify_event_info_header header{};
    for (std::size_t at = m.metadata_len; at + sizeof header <= length;) {
        std::memcpy(&header, event + at, sizeof header);
        if (header.len < sizeof header || at + header.len > length) {
            break;
        }
        if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || header.info_type == FAN_EVENT_INFO_TYPE_DFID) {
            dir = readFid(event + at, header.len, header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME);
        } else if (header.info_type == FAN_EVENT_INFO_TYPE_FID) {
            object = readFid(event + at, header.len, false);
        }
        at += header.len;
    }
    FidRecord* info = dir ? &*dir : object ? &*object : nullptr;
    if (info == nullptr) {
        return;
    }
    const auto mount = byFsid_.find({info->fsid[0], info->fsid[1]});
    if (mount == byFsid_.end()) {
        return;
    }
    const bool onDir = (m.mask & FAN_ONDIR) != 0;
    const bool entry = (m.mask & (FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO)) != 0;
    // A directory that moved or went takes the paths of everything cached
    // below it along; the cache is dropped before anything is looked up.
    if (onDir && (m.mask & (FAN_MOVED_FROM | FAN_MOVED_TO | FAN_DELETE)) != 0) {
        dirs_.clear();
    }
    std::optional<std::string> rel;
    std::optional<std::string> parent;
    bool whole = false;
    JournalFilter::Kind kind = onDir ? JournalFilter::Kind::directory : JournalFilter::Kind::other;
    if (dir) {
        const auto dirRel = resolveDirLocked(dir->key(), mount->second.fd.get(), dir->fh());
        if (!dirRel) {
            return;
        }
        if (!dir->name) {
            // A change in the directory without the entry's name: all of
            // it is copied.
            rel = dirRel;
            whole = true;
            kind = JournalFilter::Kind::directory;
        } else if (*dir->name == ".") {
            rel = dirRel;
            kind = JournalFilter::Kind::directory;
        } else {
            rel = dirRel->empty() ? *dir->name : *dirRel + "/" + *dir->name;
            whole = onDir && (m.mask & (FAN_CREATE | FAN_MOVED_TO)) != 0;
            // A name made or removed changes its folder's times too, which
            // a full pass copies even when the name itself is excluded.
            if (entry) {
                parent = dirRel;
            }
        }
    } else {
        // A change of the file itself without a directory entry (its link
        // count): whichever name it is found under.
        rel = resolveLocked(mount->second.fd.get(), object->fh());
    }
    if (parent) {
        paths_.add(*parent, false);
    }
    if (rel && !filter_.excluded(*rel, kind)) {
        paths_.add(*rel, whole);
    }
}

std::optional<std::string> JournalWatch::resolveDirLocked(const std::string& key, int mountFd, void* handle) {
    if (const auto found = dirs_.find(key); found != dirs_.end()) {
        return found->second;
    }
    std::optional<std::string> rel = resolveLocked(mountFd, handle);
    // Nothing under an excluded directory is copied.
    if (rel && !rel->empty() && filter_.excludedDir(*rel)) {
        rel.reset();
    }
    if (failure_) {
        return std::nullopt;
    }
    if (dirs_.size() >= kMaxCachedDirs) {
        dirs_.clear();
    }
    dirs_.emplace(key, rel);
    return rel;
}

std::optional<std::string> JournalWatch::resolveLocked(int mountFd, void* handle) {
    int opened = -1;
    int err = 0;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        opened = ::open_by_handle_at(mountFd, static_cast<file_handle*>(handle), O_PATH | O_CLOEXEC);
        err = errno;
        if (opened >= 0 || (err != ENOMEM && err != EINTR) || attempt + 1 == kOpenAttempts) {
            break;
        }
        // A kernel short of memory for a moment: giving the journal up for
        // it would cost the cut-over a full last pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
    }
    const Fd fd(opened);
    if (!fd.valid()) {
        // Gone since: its own deletion, or a deleted directory above it,
        // is journaled too.
        if (err != ESTALE && err != ENOENT) {
            fail("a changed name cannot be found: " + errnoText(err));
        }
        return std::nullopt;
    }
    char link[PATH_MAX + 1];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) {
        fail("a changed name cannot be read from /proc/self/fd");
        return std::nullopt;
    }
    const std::string path(link, static_cast<std::size_t>(n));
    auto rel = filter_.relative(path);
    if (!rel) {
        return std::nullopt;
    }
    // The kernel names a path outside this process's root, or a deleted
    // one, as if it were inside: only a name that leads back to the same
    // object counts.
    struct stat byHandle {};
    struct stat byName {};
    if (::fstat(fd.get(), &byHandle) != 0 || ::lstat(path.c_str(), &byName) != 0 || byHandle.st_dev != byName.st_dev ||
        byHandle.st_ino != byName.st_ino) {
        return std::nullopt;
    }
    return rel;
}

JournalPaths JournalWatch::take() {
    std::lock_guard lock(mu_);
    if (!failure_) {
        drainLocked();
        checkMountsLocked();
        checkMarksLocked();
    }
    if (!failure_) {
        addOpenFilesLocked();
        // The root's own modes and times are reported in the folder above
        // it, which is outside the tree unless the root is its file
        // system's own (and in a chroot cannot even be named): listed in
        // every take. The mount points no mark covers change theirs on file
        // systems no mark sees.
        paths_.add("", false);
        for (const std::string& point : unmarked_) {
            paths_.add(point, false);
        }
    }
    JournalPaths taken = std::move(paths_);
    paths_.clear();
    return taken;
}

void JournalWatch::checkMarksLocked() {
    // A file system unmounted and mounted again, between two looks at the
    // mounts, comes back without its mark; the kernel lists the marks
    // that still hold beside the group's descriptor.
    const FileRead info = readFile("/proc/self/fdinfo/" + std::to_string(fan_.get()), 1024 * 1024);
    if (info.error != 0 || info.cut) {
        fail("the marks cannot be read from /proc/self/fdinfo");
        return;
    }
    std::size_t marks = 0;
    for (std::size_t at = info.bytes.find("fanotify sdev:"); at != std::string::npos;
         at = info.bytes.find("fanotify sdev:", at + 1)) {
        ++marks;
    }
    if (marks < byFsid_.size()) {
        fail("a file system of the tree was unmounted");
    }
}

void JournalWatch::addOpenFilesLocked() {
    for (const OpenFile& file : filesOpenForWriting()) {
        const auto rel = filter_.relative(file.path);
        struct stat st {};
        if (!rel || ::lstat(file.path.c_str(), &st) != 0 || st.st_dev != file.dev || st.st_ino != file.ino ||
            filter_.excluded(*rel, JournalFilter::Kind::other)) {
            continue;
        }
        paths_.add(*rel, false);
    }
}

std::optional<std::string> JournalWatch::failure() {
    std::lock_guard lock(mu_);
    return failure_;
}

}  // namespace lumaport::journal
