// The command line: single or double dash, "-name value" and "-name=value"
// for the integer and text options, booleans alone or as "=true"/"=false".
#pragma once

#include <string>
#include <vector>

namespace lumaport::run {

struct Options {
    bool clean = false;
    bool version = false;
    bool check = false;
    bool status = false;
    bool preflight = false;
    int logLevel = 2;
    std::string logFile;
};

struct ParsedOptions {
    Options options;
    // Set when the line asks for help or is malformed: print `message`
    // (if any) and the usage summary, end with status 2.
    bool usage = false;
    std::string message;
};

ParsedOptions parseOptions(const std::vector<std::string>& args);
std::string usageText(const std::string& program);

}  // namespace lumaport::run
