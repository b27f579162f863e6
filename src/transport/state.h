// Process-wide state of the transport layer; src/README.md maps every value
// to its owner, writers, readers and guard.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace lumaport::transport {

// Route cloud API requests / worker requests through Client.Net.Proxy. Set
// by start-up before any other task starts.
extern std::atomic<bool> gCloudAPIProxy;
extern std::atomic<bool> gWorkerAPIProxy;

// Owned by http.cpp, under gSeamMutex: the test seams' trusted CA
// certificates (nullopt: the system's) and host name -> address pins.
extern std::mutex gSeamMutex;
extern std::optional<std::string> gTrustStoreOverride;
extern std::map<std::string, std::string> gHostAddresses;

}  // namespace lumaport::transport
