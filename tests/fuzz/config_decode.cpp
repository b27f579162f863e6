// user.json, client.json and reply bodies all go through decode; whatever it
// accepts must come back unchanged from both written forms, since client.json
// is written back indented and the worker is sent the compact form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/files.h"
#include "config/json_encode.h"

using lumaport::config::decode;
using lumaport::config::Tree;

namespace {

void requireSame(const Tree& original, const std::string& written, const char* form) {
    const auto again = decode(written);
    if (!again.ok()) {
        std::fprintf(stderr, "%s form does not read back: %s\n%s\n", form, again.err->text.c_str(), written.c_str());
        std::abort();
    }
    if (again.value != original) {
        std::fprintf(stderr, "%s form reads back as another tree:\n%s\n", form, written.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto read = decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!read.ok()) {
        return 0;
    }
    if (!read.value.is_object()) {
        std::fprintf(stderr, "decode accepted a non-object\n");
        std::abort();
    }
    requireSame(read.value, lumaport::config::encodeIndented(read.value), "indented");
    requireSame(read.value, lumaport::config::encodeCompact(read.value), "compact");
    return 0;
}
