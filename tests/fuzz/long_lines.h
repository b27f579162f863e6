// rsync's readers hold a line up to 64 KiB and pass over a longer one; the
// fuzzer's inputs stay far smaller. Each of the first five kLongRun tokens
// of an input stands for a run of 16 KiB less one of "x", so that a few of
// them, with the bytes around them, reach either side of the limit. A token
// that mutations seldom make by chance (the seeds and the dictionary hold
// it): long lines cost a hundred times the work of short ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

inline constexpr std::string_view kLongRun = "\xffRUN";

inline std::string expandLongRuns(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kRun = 16 * 1024 - 1;
    constexpr int kRuns = 5;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string text;
    for (int runs = 0; runs < kRuns; ++runs) {
        const std::size_t at = rest.find(kLongRun);
        if (at == std::string_view::npos) {
            break;
        }
        text.append(rest.substr(0, at));
        text.append(kRun, 'x');
        rest.remove_prefix(at + kLongRun.size());
    }
    text.append(rest);
    return text;
}

}  // namespace fuzz
