#include "journal/filter.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaport::journal {

namespace {

// Stands in a path for a name of the folder excludesAllUnder is asked
// about, whatever that name is: no path holds this byte.
constexpr char kAnyName = '\0';

// rsync drops a rule near its path limit (4096 bytes) with a mere warning;
// where exactly is not worth following for lines no list has.
constexpr std::size_t kLongestRule = 4000;

// One step of a compiled pattern: a star takes a run of bytes (a "**" one
// crosses "/" too), any other step takes one byte of `chars`.
struct Step {
    enum class Kind : std::uint8_t { one, star, starStar };
    Kind kind = Kind::one;
    std::bitset<256> chars;
};

// Which part of a path a rule is matched against.
enum class Reach {
    lastName,       // no "/" and no "**": the last name only
    trailingNames,  // an inner "/" and no "**": as many trailing names as it has
    wholePath,      // anchored, or "**" first: the whole path
    everyStart,     // other "**" patterns: the path from any name on
};

// What a path holding kAnyName must show: exact (there is none), that the
// rule matches whatever that name is, or that it may match some name.
enum class Mode { exact, everyName, someName };

struct Rule {
    bool include = false;
    bool directoryOnly = false;
    // A malformed wildcard (an unclosed "[", an unknown "[:class:]", a
    // trailing backslash): rsync's matcher gives up on it, so it matches
    // nothing.
    bool never = false;
    Reach reach = Reach::lastName;
    std::size_t names = 0;
    // rsync matches a pattern that starts with "**" against "/" + path, so
    // that "**/x" also takes "x" at the top.
    bool rootSlash = false;
    // And a directory against path + "/" when the pattern ends with "***",
    // so that "dir/***" takes the directory itself.
    bool dirSlash = false;
    // Without a star the text must be as long as the steps.
    bool fixed = true;
    std::vector<Step> steps;
};

unsigned char byte(char c) { return static_cast<unsigned char>(c); }

bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlpha(unsigned char c) { return isUpper(c) || isLower(c); }
bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
bool isGraph(unsigned char c) { return c > ' ' && c < 0x7f; }
bool isPrint(unsigned char c) { return c >= ' ' && c < 0x7f; }
bool isPunct(unsigned char c) { return isGraph(c) && !isAlnum(c); }
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }
bool isCntrl(unsigned char c) { return c < ' ' || c == 0x7f; }
bool isXdigit(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// rsync's "[:name:]" classes test ASCII only, whatever the locale says
// about the other bytes.
bool addNamedClass(std::string_view name, std::bitset<256>& set) {
    struct Named {
        std::string_view name;
        bool (*test)(unsigned char);
    };
    static constexpr Named kClasses[] = {
        {"alnum", isAlnum}, {"alpha", isAlpha}, {"blank", isBlank}, {"cntrl", isCntrl},
        {"digit", isDigit}, {"graph", isGraph}, {"lower", isLower}, {"print", isPrint},
        {"punct", isPunct}, {"space", isSpace}, {"upper", isUpper}, {"xdigit", isXdigit},
    };
    const auto found =
        std::find_if(std::begin(kClasses), std::end(kClasses), [name](const Named& n) { return n.name == name; });
    if (found == std::end(kClasses)) {
        return false;
    }
    for (unsigned c = 1; c < 0x80; ++c) {
        if (found->test(static_cast<unsigned char>(c))) {
            set.set(c);
        }
    }
    return true;
}

// The bracket expression at p[i] ("["), read as rsync's matcher reads it:
// "!" or "^" first negates; "]" first is a member; a backslash escapes the
// next byte; "a-z" is a range whose start is a member even when the range
// is empty ("[b-a]" takes "b"); "-" first, last or right after a range is a
// member; "[:" without a closing ":]" before the next "]" is a plain "[".
// false when rsync's matcher would give up on it; otherwise `i` is past
// the closing "]".
bool compileSet(std::string_view p, std::size_t& i, std::bitset<256>& chars) {
    std::size_t j = i + 1;
    bool negated = false;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        negated = true;
        ++j;
    }
    std::bitset<256> set;
    int rangeStart = -1;
    for (bool first = true;; first = false) {
        if (j >= p.size()) {
            return false;
        }
        if (!first && p[j] == ']') {
            break;
        }
        const unsigned char c = byte(p[j]);
        int member = c;
        if (c == '\\') {
            if (++j >= p.size()) {
                return false;
            }
            member = byte(p[j]);
        } else if (c == '-' && rangeStart >= 0 && j + 1 < p.size() && p[j + 1] != ']') {
            ++j;
            if (p[j] == '\\' && ++j >= p.size()) {
                return false;
            }
            for (int x = rangeStart; x <= byte(p[j]); ++x) {
                set.set(static_cast<std::size_t>(x));
            }
            rangeStart = -1;
            ++j;
            continue;
        } else if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') {
            const std::size_t close = p.find(']', j + 2);
            if (close == std::string_view::npos) {
                return false;
            }
            if (close >= j + 3 && p[close - 1] == ':') {
                if (!addNamedClass(p.substr(j + 2, close - j - 3), set)) {
                    return false;
                }
                rangeStart = -1;
                j = close + 1;
                continue;
            }
        }
        set.set(static_cast<std::size_t>(member));
        rangeStart = member;
        ++j;
    }
    i = j + 1;
    chars = negated ? ~set : set;
    // A bracket expression never takes the "/" between names.
    chars.reset('/');
    chars.reset(0);
    return true;
}

// A pattern with a wildcard: nullopt when rsync's matcher gives up on it.
std::optional<std::vector<Step>> compileWildcards(std::string_view p) {
    std::vector<Step> steps;
    std::size_t i = 0;
    while (i < p.size()) {
        Step step;
        const unsigned char c = byte(p[i]);
        if (c == '*') {
            std::size_t end = p.find_first_not_of('*', i);
            if (end == std::string_view::npos) {
                end = p.size();
            }
            step.kind = end - i > 1 ? Step::Kind::starStar : Step::Kind::star;
            i = end;
        } else if (c == '?') {
            step.chars.set();
            step.chars.reset('/');
            step.chars.reset(0);
            ++i;
        } else if (c == '[') {
            if (!compileSet(p, i, step.chars)) {
                return std::nullopt;
            }
        } else if (c == '\\') {
            if (i + 1 == p.size()) {
                return std::nullopt;
            }
            step.chars.set(byte(p[i + 1]));
            i += 2;
        } else {
            step.chars.set(c);
            ++i;
        }
        steps.push_back(step);
    }
    return steps;
}

// One rule as rsync reads the pattern after its "- " or "+ ". Its flags
// come from the pattern as written: an escaped "*" still makes it a
// wildcard pattern (so backslashes escape), and "\**" still counts as a
// "**" for where the pattern is matched.
Rule compileRule(std::string_view pattern, bool include) {
    Rule rule;
    rule.include = include;
    // Only one slash goes, and never from "/" alone: "a//" is the
    // directory-only pattern "a/", which no path's last names match.
    if (pattern.size() > 1 && pattern.back() == '/') {
        pattern.remove_suffix(1);
        rule.directoryOnly = true;
    }
    const bool wild = pattern.find_first_of("*?[") != std::string_view::npos;
    const bool wild2 = wild && pattern.find("**") != std::string_view::npos;
    rule.dirSlash = wild2 && pattern.ends_with("***");
    const auto slashes = static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '/'));
    if (pattern.starts_with('/')) {
        rule.reach = Reach::wholePath;
        pattern.remove_prefix(1);
    } else if (wild2 && pattern.starts_with("**")) {
        rule.reach = Reach::wholePath;
        rule.rootSlash = true;
    } else if (wild2) {
        rule.reach = Reach::everyStart;
    } else if (slashes > 0) {
        rule.reach = Reach::trailingNames;
        rule.names = slashes + 1;
    }
    if (wild) {
        auto steps = compileWildcards(pattern);
        rule.never = !steps;
        rule.steps = std::move(steps).value_or(std::vector<Step>{});
    } else {
        // Without a wildcard rsync compares the bytes, backslashes too.
        for (const char c : pattern) {
            Step step;
            step.chars.set(byte(c));
            rule.steps.push_back(step);
        }
    }
    rule.fixed =
        std::none_of(rule.steps.begin(), rule.steps.end(), [](const Step& s) { return s.kind != Step::Kind::one; });
    return rule;
}

// Whether the steps take all of `text`, followed as a set of positions in
// the pattern so that no pattern can make it slow. With `everyStart` a
// match may also begin after any "/".
bool stepsMatch(const std::vector<Step>& steps, std::string_view text, Mode mode, bool everyStart) {
    const std::size_t n = steps.size();
    std::vector<std::uint8_t> on(n + 1);
    std::vector<std::uint8_t> next(n + 1);
    std::vector<std::uint8_t> more(n + 1);
    // A star may also take nothing.
    const auto passStars = [&](std::vector<std::uint8_t>& at) {
        for (std::size_t i = 0; i < n; ++i) {
            if (at[i] && steps[i].kind != Step::Kind::one) {
                at[i + 1] = 1;
            }
        }
    };
    // One byte of some name, whichever: an over-estimate is fine where it
    // is used, which is to prove that nothing matches.
    const auto anyByte = [&](const std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& to) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!from[i]) {
                continue;
            }
            if (steps[i].kind != Step::Kind::one) {
                to[i] = 1;
            } else if ((steps[i].chars & ~std::bitset<256>().set('/')).any()) {
                to[i + 1] = 1;
            }
        }
        passStars(to);
    };
    on[0] = 1;
    passStars(on);
    for (const char c : text) {
        std::fill(next.begin(), next.end(), 0);
        if (c == kAnyName && mode == Mode::everyName) {
            // Only a star takes a name whatever it is.
            for (std::size_t i = 0; i < n; ++i) {
                if (on[i] && steps[i].kind != Step::Kind::one) {
                    next[i] = 1;
                }
            }
            passStars(next);
        } else if (c == kAnyName && mode == Mode::someName) {
            anyByte(on, next);
            for (bool grew = true; grew;) {
                std::fill(more.begin(), more.end(), 0);
                anyByte(next, more);
                grew = false;
                for (std::size_t i = 0; i <= n; ++i) {
                    if (more[i] && !next[i]) {
                        next[i] = 1;
                        grew = true;
                    }
                }
            }
        } else {
            const unsigned char b = byte(c);
            for (std::size_t i = 0; i < n; ++i) {
                if (!on[i]) {
                    continue;
                }
                switch (steps[i].kind) {
                    case Step::Kind::one:
                        if (steps[i].chars.test(b)) {
                            next[i + 1] = 1;
                        }
                        break;
                    case Step::Kind::star:
                        if (b != '/') {
                            next[i] = 1;
                        }
                        break;
                    case Step::Kind::starStar:
                        next[i] = 1;
                        break;
                }
            }
            passStars(next);
        }
        if (everyStart && c == '/') {
            next[0] = 1;
            passStars(next);
        }
        on.swap(next);
        if (!everyStart && std::find(on.begin(), on.end(), 1) == on.end()) {
            return false;
        }
    }
    return on[n] != 0;
}

// Whether `rule` matches `path` met as a directory or not, as rsync's
// recursion meets it.
bool ruleMatches(const Rule& rule, std::string_view path, bool directory, Mode mode) {
    if (rule.never || (rule.directoryOnly && !directory)) {
        return false;
    }
    std::string_view subject = path;
    if (rule.reach == Reach::lastName) {
        subject = path.substr(path.rfind('/') + 1);
    } else if (rule.reach == Reach::trailingNames) {
        // A path with fewer names than the pattern is not matched at all.
        std::size_t seen = 0;
        std::size_t begin = 0;
        for (std::size_t k = path.size(); k-- > 0;) {
            if (path[k] == '/' && ++seen == rule.names) {
                begin = k + 1;
                break;
            }
        }
        if (seen + 1 < rule.names) {
            return false;
        }
        subject = path.substr(begin);
    }
    std::string text;
    if (rule.rootSlash || (rule.dirSlash && directory)) {
        text = (rule.rootSlash ? "/" : "") + std::string(subject) + (rule.dirSlash && directory ? "/" : "");
        subject = text;
    }
    if (rule.fixed && mode == Mode::exact && rule.reach != Reach::everyStart) {
        if (subject.size() != rule.steps.size()) {
            return false;
        }
        for (std::size_t i = 0; i < subject.size(); ++i) {
            if (!rule.steps[i].chars.test(byte(subject[i]))) {
                return false;
            }
        }
        return true;
    }
    return stepsMatch(rule.steps, subject, mode, rule.reach == Reach::everyStart);
}

// The program's folder as every pass names it: escaped only when it has a
// wildcard, since only then does rsync read its backslashes as escapes.
std::string programPattern(std::string_view dir) {
    if (dir.find_first_of("*?[") == std::string_view::npos) {
        return std::string(dir);
    }
    std::string out;
    for (const char c : dir) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A line of the list for the log: quoted, control bytes spelled out, cut.
std::string shown(std::string_view text) {
    constexpr std::size_t kShown = 60;
    std::string out = "\"";
    for (const char c : text.substr(0, kShown)) {
        if (byte(c) < ' ' || byte(c) == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte(c));
            out += hex;
        } else {
            out += c;
        }
    }
    if (text.size() > kShown) {
        out += "...";
    }
    return out + "\"";
}

std::string cannotFollow(std::string_view line) {
    return "the exclude list's rule " + shown(line) + " cannot be followed";
}

}  // namespace

struct JournalFilter::Rules {
    std::vector<Rule> list;
};

JournalFilter::JournalFilter(std::string root, const std::vector<std::string>& programDirs,
                             std::string_view excludeText)
    : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') {
        root_.pop_back();
    }
    auto rules = std::make_shared<Rules>();
    const auto doubt = [this](std::string why) {
        if (!unsure_) {
            unsure_ = std::move(why);
        }
    };
    // Every pass names the program's folder first, before the list.
    for (const std::string& programDir : programDirs) {
        if (programDir.starts_with('/')) {
            rules->list.push_back(compileRule(programPattern(programDir), false));
        } else {
            doubt("the program's folder " + shown(programDir) + " is not an absolute path");
        }
    }
    while (!excludeText.empty()) {
        // rsync ends a line at a carriage return too, so a list written on
        // Windows reads the same; spaces are kept, at either end.
        const auto end = excludeText.find_first_of("\r\n");
        std::string_view line = excludeText.substr(0, end);
        excludeText.remove_prefix(end == std::string_view::npos ? excludeText.size() : end + 1);
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) {
            continue;
        }
        // rsync cuts a line at a NUL byte and drops one past its limit.
        if (line.size() > kLongestRule || line.find('\0') != std::string_view::npos) {
            doubt(cannotFollow(line));
            continue;
        }
        // Clears every rule so far, the program's folder given before the
        // list included: rsync keeps one list for both.
        if (line == "!") {
            rules->list.clear();
            continue;
        }
        bool include = false;
        std::string_view pattern = line;
        if (line.starts_with("- ") || line.starts_with("+ ")) {
            include = line.front() == '+';
            pattern.remove_prefix(2);
        }
        // rsync refuses the whole list then.
        if (pattern.empty()) {
            doubt(cannotFollow(line));
            continue;
        }
        rules->list.push_back(compileRule(pattern, include));
    }
    rules_ = std::move(rules);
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

bool JournalFilter::excludedAs(std::string_view rel, bool directory) const {
    // The first rule that matches decides; a name none matches is copied.
    for (const Rule& rule : rules_->list) {
        if (ruleMatches(rule, rel, directory, Mode::exact)) {
            return !rule.include;
        }
    }
    return false;
}

bool JournalFilter::excluded(std::string_view rel, Kind kind) const {
    if (rel.empty()) {
        return false;
    }
    // rsync does not look into an excluded directory, whatever a later
    // rule says about the names in it.
    for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
        if (excludedAs(rel.substr(0, slash), true)) {
            return true;
        }
    }
    switch (kind) {
        case Kind::directory:
            return excludedAs(rel, true);
        case Kind::other:
            return excludedAs(rel, false);
        case Kind::unknown:
            break;
    }
    return excludedAs(rel, true) || excludedAs(rel, false);
}

bool JournalFilter::excludesAllUnder(std::string_view rel) const {
    if (excludedDir(rel)) {
        return true;
    }
    std::string child = rel.empty() ? std::string() : std::string(rel) + "/";
    child += kAnyName;
    // Rules in order, for every name at once: an exclude that takes every
    // name decides; one that takes some leaves those out, which is what is
    // asked anyway; an include that might take one keeps it.
    for (const Rule& rule : rules_->list) {
        if (rule.include) {
            if (ruleMatches(rule, child, true, Mode::someName) || ruleMatches(rule, child, false, Mode::someName)) {
                return false;
            }
        } else if (ruleMatches(rule, child, true, Mode::everyName) &&
                   ruleMatches(rule, child, false, Mode::everyName)) {
            return true;
        }
    }
    return false;
}

}  // namespace lumaport::journal
