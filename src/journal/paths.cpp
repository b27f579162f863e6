#include "journal/paths.h"

#include <map>
#include <unordered_set>
#include <utility>

namespace lumaport::journal {

namespace {

// What a map entry costs beyond its path's bytes, roughly.
constexpr std::size_t kEntryOverhead = 64;

std::string_view parentOf(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

void JournalPaths::add(const std::string& rel, bool whole) {
    auto [it, added] = paths_.try_emplace(rel, whole);
    if (added) {
        bytes_ += rel.size() + kEntryOverhead;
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

PassLists buildPassLists(const JournalPaths& paths, const StatFn& lstatRel) {
    struct Item {
        bool whole = false;
        bool gone = false;
        std::optional<struct stat> st;
    };
    std::map<std::string, Item> items;
    for (const auto& [rel, whole] : paths.paths()) {
        std::optional<struct stat> st = lstatRel(rel);
        std::string name = rel;
        if (!st) {
            // Deleting the highest directory that is gone deletes the rest.
            while (!parentOf(name).empty() && !lstatRel(std::string(parentOf(name)))) {
                name = std::string(parentOf(name));
            }
        }
        Item& item = items[name];
        item.gone = item.gone || !st;
        item.whole = item.whole || (whole && st && S_ISDIR(st->st_mode));
        if (st && !item.st) {
            item.st = st;
        }
    }
    std::unordered_set<std::string> covering;
    for (const auto& [rel, item] : items) {
        if (item.whole || item.gone) {
            covering.insert(rel);
        }
    }
    auto covered = [&covering](std::string_view rel) {
        if (rel.empty()) {
            return false;
        }
        for (std::string_view up = parentOf(rel);; up = parentOf(up)) {
            if (covering.contains(std::string(up))) {
                return true;
            }
            if (up.empty()) {
                return false;
            }
        }
    };
    struct Links {
        nlink_t listed = 0;
        nlink_t total = 0;
        std::string name;
    };
    std::map<std::pair<dev_t, ino_t>, Links> links;
    PassLists lists;
    for (const auto& [rel, item] : items) {
        if (covered(rel)) {
            continue;
        }
        std::string& list = item.whole ? lists.whole : lists.flat;
        list += rel.empty() ? std::string(".") : rel;
        list += '\0';
        ++lists.count;
        if (!item.whole && item.st && S_ISREG(item.st->st_mode) && item.st->st_nlink > 1) {
            Links& l = links[{item.st->st_dev, item.st->st_ino}];
            ++l.listed;
            l.total = item.st->st_nlink;
            l.name = "/" + rel;
        }
    }
    for (const auto& [id, l] : links) {
        if (l.listed < l.total) {
            lists.linkedElsewhere = l.name;
            break;
        }
    }
    return lists;
}

}  // namespace lumaport::journal
