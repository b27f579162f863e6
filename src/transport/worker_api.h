// The JSON command protocol of the worker agent on the target.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "config/tree.h"

namespace lumaport::transport {

// None when the agent answered ready.
Status apiWaitRemoteServer();
Result<config::Tree> apiPrepare();
Result<config::Tree> apiInitRemoteRsyncServer(std::int64_t timeoutSeconds);
Result<config::Tree> apiGetTransmittedSize();
Result<config::Tree> apiAfterSync(std::int64_t timeoutSeconds);
Result<config::Tree> callApi(const config::Tree& dataMap, std::int64_t timeoutSeconds);

}  // namespace lumaport::transport
