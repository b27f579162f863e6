// Every log and console line goes through formatMessage, often with texts
// and numbers from configuration files and replies as arguments and, where a
// caller passes outside text as the format, with a hostile format.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"

using lumaport::Arg;
using lumaport::Args;

namespace {

Arg makeArg(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return Arg(nullptr);
        case 1:
            return Arg(in.ConsumeRandomLengthString(64));
        case 2:
            return Arg(in.ConsumeIntegral<std::int64_t>());
        case 3:
            return Arg(in.ConsumeFloatingPoint<double>());
        case 4:
            return Arg(in.ConsumeBool());
        case 5:
            return Arg(std::vector<std::string>{in.ConsumeRandomLengthString(16), in.ConsumeRandomLengthString(16)});
        case 6:
            return Arg(std::vector<double>{in.ConsumeFloatingPoint<double>(), in.ConsumeFloatingPoint<double>()});
        default:
            return Arg(lumaport::Status(lumaport::Error{in.ConsumeRandomLengthString(32)}));
    }
}

// The shortest form must read back to the very same value, or numbers in
// messages and replies would lie.
void requireReadsBack(double value) {
    if (!std::isfinite(value)) {
        return;
    }
    const std::string text = lumaport::formatFloat(value);
    const double back = std::strtod(text.c_str(), nullptr);
    if (back != value || std::signbit(back) != std::signbit(value)) {
        std::fprintf(stderr, "%.17g is written as %s\n", value, text.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Args args;
    const int count = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < count; ++i) {
        args.push_back(makeArg(in));
        if (args.back().kind() == Arg::Kind::floating) {
            requireReadsBack(args.back().floating());
        }
    }
    const std::string format = in.ConsumeRemainingBytesAsString();
    const std::string out = lumaport::formatMessage(format, args);
    if (args.empty() && out != format) {
        std::fprintf(stderr, "a message without arguments was changed\n");
        std::abort();
    }
    return 0;
}
