// Placeholder until the HTTP transport lands: every request fails honestly.
#include "logging/log.h"
#include "transport/http.h"

namespace lumaport::transport {

// Both routing flags start false, so no request takes the proxy until they are set; nothing in
// this file reads them.
std::atomic<bool> gCloudAPIProxy{false};
std::atomic<bool> gWorkerAPIProxy{false};

// Ignores the request and its timeout: every call logs the same error line and returns the
// standard failure text, with no network traffic.
Result<std::string> doRequest(const Request&, std::int64_t) {
    logging::logError("HTTP Request Failed: %s", "the HTTP transport is not available in this build");
    return Result<std::string>::failure("http request failed");
}

Result<std::string> get(const std::string& urlAddr, std::int64_t timeoutSeconds) {
    return doRequest(Request{"GET", urlAddr, ""}, timeoutSeconds);
}

Result<std::string> post(const std::string& urlAddr, const std::string& data, std::int64_t timeoutSeconds) {
    return doRequest(Request{"POST", urlAddr, data}, timeoutSeconds);
}

}  // namespace lumaport::transport
