// The key=value reader takes /etc/*release files and the kernel's
// configuration, which the client does not control. Checked against the
// reading rules written out plainly here.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inspect/system_facts.h"

namespace {

lumaport::config::StrMap expected(const std::string& text) {
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    lumaport::config::StrMap map;
    for (const auto& line : lines) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::size_t next = line.find('=', eq + 1);
        map[line.substr(0, eq)] = line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
    }
    if (map.empty()) {
        map["all"] = lines.front();
    }
    return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (lumaport::inspect::getConfigFromBuf(text) != expected(text)) {
        std::fprintf(stderr, "the map differs from the reading rules\n");
        std::abort();
    }
    return 0;
}
