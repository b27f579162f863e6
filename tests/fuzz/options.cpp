// The command line is split at NUL bytes into arguments, as the kernel hands
// them over.
#include "main/options.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// "--help=x" names "help".
std::string flagName(const std::string& arg) {
    const std::size_t start = arg.find_first_not_of('-');
    if (start == std::string::npos || start == 0) {
        return {};
    }
    return arg.substr(start, arg.find('=', start) - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back() += static_cast<char>(data[i]);
        }
    }
    const auto parsed = lumaport::run::parseOptions(args);
    // The usage summary comes without a reason only when help was asked for.
    if (parsed.usage && parsed.message.empty()) {
        bool askedForHelp = false;
        for (const auto& a : args) {
            const std::string name = flagName(a);
            askedForHelp = askedForHelp || name == "h" || name == "help";
        }
        if (!askedForHelp) {
            std::fprintf(stderr, "refused without a reason\n");
            std::abort();
        }
    }
    return 0;
}
