// The JSON command protocol of the worker agent on the target.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "config/tree.h"

namespace lumaport::transport {

// None when the agent answered ready.
Status apiWaitRemoteServer();
Result<config::Tree> apiPrepare();
// What init_server tells the worker about the source system.
struct SourceFacts {
    // user.json's DataDisks with their FileSystemType; an empty array or
    // null when there are none.
    config::Tree dataDisks;
    // Used KiB of the source's disks, as df gives it.
    std::string diskSize;
    std::string rootFileSystemType;
};
Result<config::Tree> apiInitRemoteRsyncServer(std::int64_t timeoutSeconds, const SourceFacts& facts);
Result<config::Tree> apiGetTransmittedSize();
// `kernelVersion`: the kernel that the copied system is to boot.
Result<config::Tree> apiAfterSync(std::int64_t timeoutSeconds, const std::string& kernelVersion);
Result<config::Tree> callApi(const config::Tree& dataMap, std::int64_t timeoutSeconds);

}  // namespace lumaport::transport
