// The one HTTP exchange that both the cloud API and the worker API use: an
// overall deadline, verified TLS, the configured proxy, and log lines with
// every Password masked.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace lumaport::transport {

inline constexpr std::int64_t gDefaultHTTPTimeout = 60;

// Route cloud API requests / worker requests through Client.Net.Proxy.
extern std::atomic<bool> gCloudAPIProxy;
extern std::atomic<bool> gWorkerAPIProxy;

struct Request {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::string body;
};

// The whole reply body whatever the status; on failure "http request failed".
Result<std::string> doRequest(const Request& req, std::int64_t timeoutSeconds);
Result<std::string> get(const std::string& urlAddr, std::int64_t timeoutSeconds);
Result<std::string> post(const std::string& urlAddr, const std::string& data, std::int64_t timeoutSeconds);

}  // namespace lumaport::transport
