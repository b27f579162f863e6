// The one HTTP exchange that both the cloud API and the worker API use: an
// overall deadline, verified TLS, the configured proxy, and log lines with
// every Password masked.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumaport::transport {

inline constexpr std::int64_t gDefaultHTTPTimeout = 60;

struct Request {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::string body;
};

// The whole reply body whatever the status; on failure "http request failed".
Result<std::string> doRequest(const Request& req, std::int64_t timeoutSeconds);
Result<std::string> get(const std::string& urlAddr, std::int64_t timeoutSeconds);
Result<std::string> post(const std::string& urlAddr, const std::string& data, std::int64_t timeoutSeconds);

// `body` with the value of every JSON member named Password replaced by
// "********************"; everything else is left byte for byte.
std::string maskPasswords(std::string_view body);

// CA bundle files, then certificate directories, tried in this order: the
// first bundle that holds a certificate wins, else every directory is read.
const std::vector<std::string>& trustStoreFiles();
const std::vector<std::string>& trustStoreDirs();

// Test seams. Neither can switch verification off: the first only chooses
// which CA certificates are trusted (a file or a directory, used instead of
// the system's; nullopt restores the search), the second only where a host
// name points (host -> IP address; certificates are still checked against
// the name in the URL).
void setTrustStoreForTest(std::optional<std::string> path);
void setHostAddressesForTest(std::map<std::string, std::string> hostToAddress);

}  // namespace lumaport::transport
