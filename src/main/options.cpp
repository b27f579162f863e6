/*
 * Parses the command line against a fixed flag table and renders the usage text from the same
 * table. Each argument must be a flag with one or two dashes. Booleans are set through a member
 * pointer; the integer flag fills logLevel and the text flag fills logFile, taking the value after
 * "=" or the next argument. Help or any error returns at once with usage set, and a flag given
 * twice keeps its last value.
 */
#include "main/options.h"

#include <climits>

namespace lumaport::run {

namespace {

enum class Kind { boolean, integer, text };

struct Flag {
    const char* name;
    Kind kind;
    const char* help;
    // Set only for boolean flags; the integer and text flags are null here and are written to
    // fixed fields chosen by their kind.
    bool Options::*boolean = nullptr;
};

// The order here is the order usageText lists the flags in.
const Flag kFlags[] = {
    {"check", Kind::boolean, "Check environment only", &Options::check},
    {"clean", Kind::boolean, "Clean temporary data and exit ServiceLiveMigrate mode", &Options::clean},
    {"log-file", Kind::text, "Set log file"},
    {"log-level", Kind::integer, "Set log level(1: ERROR; 2: INFO; 3: DEBUG)"},
    {"preflight", Kind::boolean, "Check everything a migration needs before it starts, and change nothing",
     &Options::preflight},
    {"status", Kind::boolean, "Show the state of the last run from this directory", &Options::status},
    {"version", Kind::boolean, "Show version", &Options::version},
};

const Flag* findFlag(const std::string& name) {
    for (const auto& f : kFlags) {
        if (name == f.name) {
            return &f;
        }
    }
    return nullptr;
}

bool parseBool(const std::string& v, bool& out) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
        out = true;
        return true;
    }
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
        out = false;
        return true;
    }
    return false;
}

// A decimal integer with an optional sign, nothing else around it.
bool parseInt(const std::string& v, int& out) {
    // The sign is skipped; an empty string, "-" or "+" has no digits left and fails.
    std::size_t i = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
    if (i == v.size()) {
        return false;
    }
    long long n = 0;
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') {
            return false;
        }
        n = n * 10 + (v[i] - '0');
        // Stops once the magnitude passes INT_MAX + 1, the most a negative int needs, so long long
        // never overflows: "99999999999" fails at its tenth digit.
        if (n > static_cast<long long>(INT_MAX) + 1) {
            return false;
        }
    }
    if (v[0] == '-') {
        n = -n;
    }
    // "+2147483648" passes the loop but fails here, while "-2147483648" becomes INT_MIN.
    if (n < INT_MIN || n > INT_MAX) {
        return false;
    }
    out = static_cast<int>(n);
    return true;
}

ParsedOptions failWith(std::string message) {
    ParsedOptions p;
    p.usage = true;
    p.message = std::move(message);
    return p;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    Options& o = parsed.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // No positional argument has a meaning; taking one silently would
        // turn a mistyped "lumaport clean" into a migration run.
        if (arg == "--") {
            // Anything after "--" would be positional and is refused; a trailing "--" only ends
            // parsing.
            if (i + 1 < args.size()) {
                return failWith("unexpected argument: " + args[i + 1]);
            }
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            return failWith("unexpected argument: " + arg);
        }
        // "-name" and "--name" are the same flag; "---x" leaves the name "-x", which fails just
        // below.
        const std::size_t dashes = (arg[1] == '-') ? 2 : 1;
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failWith("bad flag syntax: " + arg);
        }
        std::string value;
        bool hasValue = false;
        // The split comes before the help test, so "-help=x" still asks for help.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            return failWith("");
        }
        const Flag* flag = findFlag(name);
        if (flag == nullptr) {
            return failWith("flag provided but not defined: -" + name);
        }
        if (flag->kind == Kind::boolean) {
            bool b = true;
            // A boolean never takes the next argument: alone it means true, and "=value" must be a
            // spelling parseBool accepts, so "-clean=yes" fails.
            if (hasValue && !parseBool(value, b)) {
                return failWith("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
            }
            o.*(flag->boolean) = b;
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                return failWith("flag needs an argument: -" + name);
            }
            // The next argument is taken even when it starts with a dash: "-log-file -check" logs
            // to a file named "-check".
            value = args[++i];
        }
        if (flag->kind == Kind::integer) {
            if (!parseInt(value, o.logLevel)) {
                return failWith("invalid value \"" + value + "\" for flag -" + name + ": parse error");
            }
        } else {
            o.logFile = value;
        }
    }
    return parsed;
}

std::string usageText(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& f : kFlags) {
        out += std::string("  -") + f.name;
        if (f.kind == Kind::integer) {
            out += " int";
        } else if (f.kind == Kind::text) {
            out += " string";
        }
        out += "\n    \t";
        out += f.help;
        if (f.kind == Kind::integer) {
            // The printed default is fixed text and matches Options::logLevel only while both stay
            // 2.
            out += " (default 2)";
        }
        out += "\n";
    }
    return out;
}

}  // namespace lumaport::run
