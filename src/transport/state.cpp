/*
 * Defines the transport's process-wide state: the two proxy routing flags, and the test seams that
 * gSeamMutex guards.
 */
#include "transport/state.h"

namespace lumaport::transport {

std::atomic<bool> gCloudAPIProxy{false};
std::atomic<bool> gWorkerAPIProxy{false};

std::mutex gSeamMutex;
std::optional<std::string> gTrustStoreOverride;
std::map<std::string, std::string> gHostAddresses;

}  // namespace lumaport::transport
