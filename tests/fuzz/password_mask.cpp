// Request and reply bodies are logged with every Password masked. Replies
// come from peers, so the masker meets any text: it must never fail, and
// for a body that is JSON, every member named Password (at any depth, of
// any type) must read back as the mask while the rest reads back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/files.h"
#include "transport/http.h"

using lumaport::config::Tree;

namespace {

void maskTree(Tree& t) {
    if (t.is_object()) {
        for (auto it = t.begin(); it != t.end(); ++it) {
            if (it.key() == "Password") {
                it.value() = "********************";
            } else {
                maskTree(it.value());
            }
        }
    } else if (t.is_array()) {
        for (auto& e : t) {
            maskTree(e);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string masked = lumaport::transport::maskPasswords(body);
    auto original = lumaport::config::decode(body);
    if (!original.ok()) {
        return 0;
    }
    maskTree(original.value);
    const auto logged = lumaport::config::decode(masked);
    if (!logged.ok() || logged.value != original.value) {
        std::fprintf(stderr, "masked body does not read back as the masked tree:\n%s\n", masked.c_str());
        std::abort();
    }
    return 0;
}
