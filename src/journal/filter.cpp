#include "journal/filter.h"

#include <fnmatch.h>

#include <utility>

namespace lumaport::journal {

JournalFilter::JournalFilter(std::string root, std::string_view programDir, std::string_view excludeText)
    : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') {
        root_.pop_back();
    }
    // Every pass names the program's folder first, before the list, so no
    // rule of the list can take it back in.
    if (programDir.starts_with('/') && programDir.size() > 1) {
        std::string dir(programDir.substr(1));
        while (!dir.empty() && dir.back() == '/') {
            dir.pop_back();
        }
        rules_.push_back({dir, true, false, false});
    }
    std::vector<Rule> listed;
    bool includes = false;
    while (!excludeText.empty()) {
        const auto end = excludeText.find('\n');
        std::string_view line = excludeText.substr(0, end);
        excludeText.remove_prefix(end == std::string_view::npos ? excludeText.size() : end + 1);
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) {
            continue;
        }
        if (line == "!") {
            listed.clear();
            continue;
        }
        if (line.starts_with("+ ")) {
            includes = true;
            continue;
        }
        if (line.starts_with("- ")) {
            line.remove_prefix(2);
        }
        Rule rule;
        rule.anchored = line.starts_with('/');
        if (rule.anchored) {
            line.remove_prefix(1);
        }
        rule.directoryOnly = line.ends_with('/');
        while (line.ends_with('/')) {
            line.remove_suffix(1);
        }
        // rsync reads a backslash as an escape only in a wildcard pattern,
        // and matches an unanchored pattern with a "/" against the tail of
        // the path: rules left to rsync alone.
        if (line.empty() || line.find('\\') != std::string_view::npos ||
            (!rule.anchored && line.find('/') != std::string_view::npos)) {
            continue;
        }
        rule.pattern = std::string(line);
        rule.wildcard = line.find_first_of("*?[") != std::string_view::npos;
        listed.push_back(std::move(rule));
    }
    // An include rule can take a path back in after an exclude: without
    // following rsync's order of rules, only the program's folder is sure.
    if (!includes) {
        rules_.insert(rules_.end(), listed.begin(), listed.end());
    }
}

std::optional<std::string> JournalFilter::relative(std::string_view absolute) const {
    if (!absolute.starts_with('/')) {
        return std::nullopt;
    }
    if (root_ == "/") {
        return std::string(absolute.substr(1));
    }
    if (absolute == root_) {
        return std::string();
    }
    if (absolute.size() > root_.size() && absolute.starts_with(root_) && absolute[root_.size()] == '/') {
        return std::string(absolute.substr(root_.size() + 1));
    }
    return std::nullopt;
}

bool JournalFilter::matches(const Rule& rule, std::string_view prefix, std::string_view component,
                            bool ancestor) const {
    if (rule.directoryOnly && !ancestor) {
        // Whether the path itself is a directory is not known here.
        return false;
    }
    const std::string_view subject = rule.anchored ? prefix : component;
    if (!rule.wildcard) {
        return subject == rule.pattern;
    }
    // fnmatch lets "**" stop at a "/" where rsync's does not: it matches
    // less, never more.
    return ::fnmatch(rule.pattern.c_str(), std::string(subject).c_str(), FNM_PATHNAME) == 0;
}

bool JournalFilter::excluded(std::string_view rel, Kind kind) const {
    if (rel.empty() || rules_.empty()) {
        return false;
    }
    std::size_t start = 0;
    while (start <= rel.size()) {
        const auto slash = rel.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
        const std::string_view prefix = rel.substr(0, end);
        const std::string_view component = rel.substr(start, end - start);
        const bool directory = end < rel.size() || kind != Kind::other;
        for (const Rule& rule : rules_) {
            // rsync does not descend into an excluded directory.
            if (matches(rule, prefix, component, directory)) {
                return true;
            }
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return false;
}

}  // namespace lumaport::journal
