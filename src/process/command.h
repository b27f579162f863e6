// Running outside programs: fixed shell pipelines and programs with argument
// vectors, with their output, error output and exit code.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaport::process {

struct ExecResult {
    std::string out;
    std::string err;
    // The exit status; -1 when ended by a signal; 999 when it could not run.
    int exitCode = 0;
};

// Runs one line with /bin/sh -c and gives its standard output; "" when it
// could not run or ended with an error.
std::string runcmd(const std::string& command);

// A program (first word of `command`, further words are first arguments)
// with `args`, in a new process group, standard input from /dev/null.
using ExecuteFn = std::function<ExecResult(const std::string& command, const std::vector<std::string>& args)>;
extern ExecuteFn execute;
ExecResult executeDefault(const std::string& command, const std::vector<std::string>& args);

bool pathExists(const std::string& path);
bool commandExist(const std::string& cmd);

// `text` as one single-quoted shell word, safe inside a runcmd line.
std::string shellQuote(std::string_view text);

}  // namespace lumaport::process
