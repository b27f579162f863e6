// The reply envelope of the cloud API, as a hostile or broken platform (or a
// relay in between) might send it. A member of the wrong type is an
// unexpected fault, which the program's handlers catch; anything else that
// escapes, and any crash, is a fault of the reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fault.h"
#include "cloudapi/cloud_api.h"
#include "config/files.h"
#include "config/state.h"
#include "fake_transport.h"

using lumaport::config::StrMap;
using lumaport::config::Tree;

namespace {

bool setUp() {
    lumaport::config::gClientConfig.replace(Tree::parse(R"({"Client": {"Api": {"ProxyApiSvr": ""}}})"));
    return true;
}

StrMap credentials() {
    return {{"SecretId", "AKIDabcdefghijklmnopqrstuvwxyz0123456789"},
            {"SecretKey", "abcdefghijklmnopqrstuvwxyz012345"},
            {"Region", "ap-example-1"},
            {"InstanceId", "ins-abcd1234"}};
}

using Action = lumaport::Result<Tree> (*)(StrMap&);

void call(Action action, const std::string& body) {
    StrMap args = credentials();
    try {
        const auto reply = action(args);
        if (reply.ok() && reply.value != lumaport::config::decode(body).value) {
            std::fprintf(stderr, "an accepted reply was changed\n");
            std::abort();
        }
    } catch (const lumaport::UnexpectedFault&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    const std::string body(reinterpret_cast<const char*>(data), size);
    fuzz::setReply(body);
    call(lumaport::cloudapi::apiDescribeInstances, body);
    call(lumaport::cloudapi::apiExitLiveMigrateInstance, body);
    return 0;
}
