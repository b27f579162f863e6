// The local rsync's --version text, which decides the flags of every pass
// (ACLs and extended attributes) and shows in the log. A wrapper script or a
// patched build may print anything there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/compression.h"

using lumaport::transfer::RsyncTools;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool same(const RsyncTools& a, const RsyncTools& b) {
    return a.version == b.version && a.compression == b.compression && a.acls == b.acls && a.xattrs == b.xattrs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const RsyncTools tools = lumaport::transfer::parseRsyncVersion(text);

    // Each is one word or one line of the log.
    if (tools.version.empty() || tools.version.find_first_of(" \n") != std::string::npos ||
        tools.compression.find('\n') != std::string::npos) {
        fail("the version is not one word or the compression list not one line");
    }
    if (tools.version == "unknown" && tools.compression != "unknown") {
        fail("a compression list without a version");
    }
    // The line end after the last line adds no line.
    if (!text.empty() && text.back() != '\n' && !same(tools, lumaport::transfer::parseRsyncVersion(text + "\n"))) {
        fail("a closing line end changed what was read");
    }
    return 0;
}
