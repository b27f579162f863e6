// Replies of the worker agent on the target: the readiness probe and the
// JSON commands. A member of the wrong type is an unexpected fault, which
// the program's handlers catch; anything else that escapes, and any crash,
// is a fault of the reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fault.h"
#include "config/files.h"
#include "config/state.h"
#include "fake_transport.h"
#include "transport/worker_api.h"

using lumaport::config::Tree;

namespace {

bool setUp() {
    lumaport::config::gClientConfig.replace(Tree::parse(R"({"Client": {"Rsync": {"RemoteIp": "127.0.0.2"}}})"));
    return true;
}

template <class F>
void call(F&& f) {
    try {
        f();
    } catch (const lumaport::UnexpectedFault&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    fuzz::setReply(std::string(reinterpret_cast<const char*>(data), size));
    call([] { lumaport::transport::apiWaitRemoteServer(); });
    call([] {
        const auto reply = lumaport::transport::apiGetTransmittedSize();
        if (reply.ok() && reply.value.value("Status", Tree()) != "SUCCESS") {
            std::fprintf(stderr, "a reply without SUCCESS was accepted\n");
            std::abort();
        }
    });
    call([] { lumaport::transport::callApi(Tree::parse(R"({"Command": "prepare"})"), 5); });
    return 0;
}
