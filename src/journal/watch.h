// The kernel side of the change journal: fanotify marks on every file
// system of the copied tree, reporting the directory and the name of each
// change, read by a task of its own into JournalPaths.
//
// One mark per file system sees every change on it, however many
// directories it has; a watch per directory would cost a million watches
// on a big server and a full rescan after each overflow.
#pragma once

#include <sys/fanotify.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "journal/filter.h"
#include "journal/paths.h"

namespace lumaport::journal {

// The mounts of the tree as /proc/self/mountinfo lists them: mount point
// (absolute), device number, type and mount ID (a mount made again has
// another).
struct TreeMount {
    std::string point;
    std::string device;
    std::string type;
    std::string id;
    bool operator==(const TreeMount&) const = default;
};
// The mounts at or under the filter's tree from mountinfo's text, in its
// order, but those whose whole content the copy leaves out.
std::vector<TreeMount> treeMounts(std::string_view mountinfo, const JournalFilter& filter);
// The mount points below the tree (relative) whose content the copy leaves
// out but which are copied themselves (/tmp with "/tmp/*"): no mark sees a
// change of their own modes, owners or times.
std::vector<std::string> unmarkedMountPoints(std::string_view mountinfo, const JournalFilter& filter);

class JournalWatch {
public:
    // Starts watching at once; `failure()` says why it could not.
    JournalWatch(std::string root, JournalFilter filter, std::size_t maxBytes);
    ~JournalWatch();
    JournalWatch(const JournalWatch&) = delete;
    JournalWatch& operator=(const JournalWatch&) = delete;

    // Reads every event the kernel has queued so far (so every change that
    // completed before the call is in), then gives the paths journaled
    // since the previous call, with every file open for writing or mapped
    // shared and writable now, the tree's root and the copied mount points
    // no mark covers, and starts a new collection.
    JournalPaths take();
    // nullopt while the journal is complete; once it is not, why (for the
    // log line), for good.
    std::optional<std::string> failure();

private:
    struct Mount {
        Fd fd;
        std::string point;
    };
    void start();
    void fail(std::string why);
    void run();
    void drainLocked();
    void handleLocked(const fanotify_event_metadata& meta, const char* event, std::size_t length);
    std::optional<std::string> resolveDirLocked(const std::string& key, int mountFd, void* handle);
    std::optional<std::string> resolveLocked(int mountFd, void* handle);
    void checkMountsLocked();
    void checkMarksLocked();
    void addOpenFilesLocked();

    std::string root_;
    JournalFilter filter_;
    std::size_t maxBytes_;
    std::mutex mu_;
    Fd fan_;
    Fd mountinfo_;
    Fd stopRead_;
    Fd stopWrite_;
    std::vector<TreeMount> mounts_;
    // By file system id.
    std::map<std::pair<int, int>, Mount> byFsid_;
    // Copied mount points that no mark covers.
    std::vector<std::string> unmarked_;
    // Directory handle to its path in the tree (nullopt: outside it or
    // excluded), dropped whenever a directory moves or goes.
    std::unordered_map<std::string, std::optional<std::string>> dirs_;
    JournalPaths paths_;
    std::optional<std::string> failure_;
    std::vector<char> buffer_;
    std::thread reader_;
};

}  // namespace lumaport::journal
