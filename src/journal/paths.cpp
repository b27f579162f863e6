#include "journal/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

namespace lumaport::journal {

namespace {

// A node of an unordered map of short keys as the allocator hands it out
// (two words of links and hash, the key, the value, rounded up to the
// allocator's 16 bytes with its 8 of its own), and its share of a bucket
// array kept at most half full on average.
constexpr std::size_t kNodeBytes = 64;
constexpr std::size_t kBucketBytes = 16;

// A name too long for the string's own buffer takes an allocation of its
// own.
std::size_t nameBytes(std::size_t size) {
    constexpr std::size_t kInline = 15;
    return size <= kInline ? 0 : std::max<std::size_t>(32, (size + 1 + 8 + 15) / 16 * 16);
}

std::string_view parentOf(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

void JournalPaths::add(const std::string& rel, bool whole) {
    auto [it, added] = paths_.try_emplace(rel, whole);
    if (added) {
        bytes_ += pathEntryBytes(rel.size());
    } else {
        it->second = it->second || whole;
    }
}

void JournalPaths::clear() {
    paths_.clear();
    bytes_ = 0;
}

void JournalPaths::merge(const JournalPaths& other) {
    for (const auto& [rel, whole] : other.paths_) {
        add(rel, whole);
    }
}

std::size_t pathEntryBytes(std::size_t size) { return kNodeBytes + kBucketBytes + nameBytes(size); }

std::size_t listBuildingBytes(const JournalPaths& paths) {
    std::size_t names = 0;
    for (const auto& [rel, whole] : paths.paths()) {
        names += rel.size() + 1;
    }
    // Per path at most: its item, one folder looked at, its place in the
    // order; and its name once more in a list.
    constexpr std::size_t kPerPath = 2 * (kNodeBytes + kBucketBytes) + sizeof(std::string_view);
    return paths.size() * kPerPath + names;
}

DiskTree::DiskTree(std::string root) : root_(std::move(root)) {
    if (!root_.ends_with('/')) {
        root_ += '/';
    }
}

std::optional<struct stat> DiskTree::lstat(const std::string& rel) const {
    const std::string path = root_ + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st;
}

namespace {

// Depth first below an open folder; every folder is opened relative to
// the one above it, never through a link.
void walkOpen(int dirFd, std::string& rel, int depth, bool recursive,
              const std::function<void(const std::string&, const struct stat&)>& each) {
    // A tree deeper than this is a loop of bind mounts or a hostile one:
    // what rsync makes of it is rsync's.
    constexpr int kMaxDepth = 1024;
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    const std::size_t base = rel.size();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        rel.resize(base);
        if (!rel.empty()) {
            rel += '/';
        }
        rel += name;
        each(rel, st);
        if (recursive && S_ISDIR(st.st_mode) && depth < kMaxDepth) {
            const int sub =
                ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
            const int opened =
                sub >= 0 ? sub : ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (opened >= 0) {
                walkOpen(opened, rel, depth + 1, recursive, each);
            }
        }
    }
    rel.resize(base);
    ::closedir(dir);
}

}  // namespace

void DiskTree::walk(const std::string& rel, Depth depth,
                    const std::function<void(const std::string&, const struct stat&)>& each) const {
    const std::string path = root_ + rel;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::string at = rel;
    walkOpen(fd, at, 0, depth == Depth::all, each);
}

namespace {

enum : std::uint8_t { kWhole = 1, kGone = 2, kExists = 4, kDirectory = 8, kLinked = 16 };
enum class Look : std::uint8_t { directory, other, missing };

// Hard-linked files of the lists: how many of each file's names each run of
// the pass holds.
class LinkCount {
public:
    // rsync joins the names of a file only within one run.
    enum Run : std::uint8_t { flat, whole, root, runs };
    void add(const struct stat& st, std::string_view rel, Run run) {
        if (!S_ISREG(st.st_mode) || st.st_nlink < 2) {
            return;
        }
        if (links_.size() >= kMaxFiles && !links_.contains({st.st_dev, st.st_ino})) {
            // Too many to follow: only the full pass joins them for sure.
            tooMany_ = tooMany_ ? tooMany_ : std::optional<std::string>("/" + std::string(rel));
            return;
        }
        Names& names = links_[{st.st_dev, st.st_ino}];
        ++names.in[run];
        names.total = st.st_nlink;
        if (names.name.empty()) {
            names.name = "/" + std::string(rel);
        }
    }
    std::optional<std::string> incomplete() const {
        if (tooMany_) {
            return tooMany_;
        }
        for (const auto& [id, names] : links_) {
            const auto used = std::count_if(std::begin(names.in), std::end(names.in), [](nlink_t n) { return n > 0; });
            if (used > 1 || *std::max_element(std::begin(names.in), std::end(names.in)) < names.total) {
                return names.name;
            }
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t kMaxFiles = 65536;
    struct Names {
        nlink_t in[runs] = {};
        nlink_t total = 0;
        std::string name;
    };
    std::map<std::pair<dev_t, ino_t>, Names> links_;
    std::optional<std::string> tooMany_;
};

}  // namespace

PassLists buildPassLists(const JournalPaths& paths, const TreeLook& tree) {
    // Keys are views into `paths` (a name or the folder above it it was
    // folded into), which stay put while the lists are built.
    std::unordered_map<std::string_view, std::uint8_t> items;
    items.reserve(paths.size());
    std::unordered_map<std::string_view, Look> folders;
    auto lookAt = [&tree](std::string_view rel) {
        const std::optional<struct stat> st = tree.lstat(std::string(rel));
        return !st ? Look::missing : S_ISDIR(st->st_mode) ? Look::directory : Look::other;
    };
    for (const auto& [rel, whole] : paths.paths()) {
        std::string_view name = rel;
        std::uint8_t flags = 0;
        bool folded = false;
        // lstat of a whole path follows a link in any folder above it:
        // each folder is looked at on its own, from the top.
        for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
            const std::string_view up(rel.data(), slash);
            auto [it, added] = folders.try_emplace(up, Look::directory);
            if (added) {
                it->second = lookAt(up);
            }
            if (it->second != Look::directory) {
                name = up;
                folded = true;
                flags = it->second == Look::missing ? kGone : kExists;
                break;
            }
        }
        if (!folded) {
            const std::optional<struct stat> st = tree.lstat(rel);
            flags = !st ? kGone : S_ISDIR(st->st_mode) ? (kExists | kDirectory | (whole ? kWhole : 0)) : kExists;
            if (st && S_ISREG(st->st_mode) && st->st_nlink > 1) {
                flags |= kLinked;
            }
        } else if (flags == kExists) {
            if (const std::optional<struct stat> st = tree.lstat(std::string(name));
                st && S_ISREG(st->st_mode) && st->st_nlink > 1) {
                flags |= kLinked;
            }
        }
        items[name] |= flags;
    }
    folders = {};
    auto covers = [](std::uint8_t flags) {
        return (flags & kWhole) != 0 || ((flags & kGone) != 0 && (flags & kExists) == 0);
    };
    auto covered = [&items, &covers](std::string_view rel) {
        while (!rel.empty()) {
            rel = parentOf(rel);
            if (const auto it = items.find(rel); it != items.end() && covers(it->second)) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string_view> order;
    order.reserve(items.size());
    std::size_t flatBytes = 0;
    std::size_t wholeBytes = 0;
    for (const auto& [rel, flags] : items) {
        if (!covered(rel)) {
            order.push_back(rel);
            ((flags & kWhole) != 0 ? wholeBytes : flatBytes) += std::max<std::size_t>(rel.size(), 1) + 1;
        }
    }
    std::sort(order.begin(), order.end());
    PassLists lists;
    lists.flat.reserve(flatBytes);
    lists.whole.reserve(wholeBytes);
    LinkCount links;
    for (const std::string_view rel : order) {
        const std::uint8_t flags = items[rel];
        if ((flags & kWhole) == 0 && rel.empty()) {
            // rsync takes "." as the root with the names directly in it:
            // they go by their quick check, in a run of their own.
            lists.root = true;
            ++lists.count;
            tree.walk(
                std::string(rel), TreeLook::Depth::children,
                [&links](const std::string& below, const struct stat& st) { links.add(st, below, LinkCount::root); });
            continue;
        }
        std::string& list = (flags & kWhole) != 0 ? lists.whole : lists.flat;
        list += rel.empty() ? std::string_view(".") : rel;
        list += '\0';
        ++lists.count;
        if ((flags & kWhole) != 0) {
            // The names of a directory copied whole are listed too: a
            // hard link from inside it to a name outside it must be seen.
            tree.walk(
                std::string(rel), TreeLook::Depth::all,
                [&links](const std::string& below, const struct stat& st) { links.add(st, below, LinkCount::whole); });
        } else if ((flags & kLinked) != 0) {
            if (const std::optional<struct stat> st = tree.lstat(std::string(rel))) {
                links.add(*st, rel, LinkCount::flat);
            }
        }
    }
    lists.linkedElsewhere = links.incomplete();
    return lists;
}

}  // namespace lumaport::journal
