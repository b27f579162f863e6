// Running outside programs: fixed shell pipelines and programs with argument
// vectors, with their output, error output and exit code.
//
// Every child gets default signal dispositions, an empty signal mask,
// standard input from /dev/null and none of the client's descriptors beyond
// the three standard ones. Any task may call these; the calls share no state.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/text.h"

namespace lumaport::process {

struct ExecResult {
    std::string out;
    std::string err;
    // The exit status; -1 when ended by a signal; 999 when it could not run.
    int exitCode = 0;
    // The run was given a time limit and had not ended by then (exitCode is
    // then -1: it was killed).
    bool timedOut = false;
};

// No time limit for a shell line.
inline constexpr std::chrono::milliseconds kNoLimit{0};

// Runs one line with /bin/sh -c (in the client's process group) and gives its
// standard output; "" when it could not run or ended with a non-zero status.
std::string runcmd(const std::string& command);
// runcmd with a time limit: nullopt when the line has not ended within
// `limit`. Such a line runs in a process group of its own, which is killed
// then; the whole pipeline is not waited for, only the shell.
std::optional<std::string> runcmdWithin(const std::string& command, std::chrono::milliseconds limit);

// How much of a run the log gets. `quiet` leaves out the debug lines of the
// start and of the outputs, for a program whose output is too long to log
// (a listing of a whole initramfs); failures are logged either way.
enum class Verbosity { full, quiet };

// A replaceable runner of the shape of execute. Tests put in fakes that take
// (command, args) or (command, args, verbosity).
class ExecuteFn {
public:
    using Full = std::function<ExecResult(const std::string&, const std::vector<std::string>&, Verbosity)>;

    ExecuteFn() = default;
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, ExecuteFn> &&
             std::invocable<F&, const std::string&, const std::vector<std::string>&, Verbosity>) ExecuteFn(F fn)
        : fn_(std::move(fn)) {}
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, ExecuteFn> &&
             !std::invocable<F&, const std::string&, const std::vector<std::string>&, Verbosity> &&
             std::invocable<F&, const std::string&, const std::vector<std::string>&>) ExecuteFn(F fn)
        : fn_([fn = std::move(fn)](const std::string& command, const std::vector<std::string>& args,
                                   Verbosity) mutable { return fn(command, args); }) {}

    ExecResult operator()(const std::string& command, const std::vector<std::string>& args,
                          Verbosity verbosity = Verbosity::full) const {
        return fn_(command, args, verbosity);
    }

private:
    Full fn_;
};

// A program (first word of `command`, further words are first arguments)
// with `args`, in a new process group, standard input from /dev/null.
// Failures are log lines and the exit code; there is no other error.
// The replaceable runner is `execute` (process/state.h).
ExecResult executeDefault(const std::string& command, const std::vector<std::string>& args,
                          Verbosity verbosity = Verbosity::full);

// The child behind runcmd: one shell line, its outputs and exit code (999
// when /bin/sh could not be started), within a time limit unless that is
// kNoLimit. The default logs its own failure; tests replace it to feed the
// output of the fixed pipelines, with fakes that take (line) or (line,
// limit). The replaceable child is `runShell` (process/state.h).
class RunShellFn {
public:
    using Full = std::function<ExecResult(const std::string&, std::chrono::milliseconds)>;

    RunShellFn() = default;
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, RunShellFn> &&
             std::invocable<F&, const std::string&, std::chrono::milliseconds>) RunShellFn(F fn)
        : fn_(std::move(fn)) {}
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, RunShellFn> &&
             !std::invocable<F&, const std::string&, std::chrono::milliseconds> &&
             std::invocable<F&, const std::string&>) RunShellFn(F fn)
        : fn_([fn = std::move(fn)](const std::string& line, std::chrono::milliseconds) mutable { return fn(line); }) {}

    ExecResult operator()(const std::string& line, std::chrono::milliseconds limit = kNoLimit) const {
        return fn_(line, limit);
    }

private:
    Full fn_;
};
ExecResult runShellDefault(const std::string& line, std::chrono::milliseconds limit = kNoLimit);

// Each output of a child is kept up to this many bytes; the rest is read and
// dropped (with an error line) so that a chatty child can neither block on a
// full pipe nor make the client hold unbounded memory.
inline constexpr std::size_t kOutputLimit = std::size_t{16} << 20;

// True when `path` exists (symbolic links followed).
bool pathExists(const std::string& path);
// True when `cmd` names an executable file: directly when it holds a "/",
// else in the first directory of PATH that has it.
bool commandExist(const std::string& cmd);

// `text` as one single-quoted shell word, safe inside a runcmd line.
using ::lumaport::shellQuote;

}  // namespace lumaport::process
