// The one HTTP exchange that both the cloud API and the worker API use: an
// overall deadline, verified TLS, the proxy its caller gives, and log lines
// with every Password masked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/proxy.h"

namespace lumaport::transport {

inline constexpr std::int64_t gDefaultHTTPTimeout = 60;

struct Request {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::string body;
};

// Gives the proxy's address and credentials. Asked only by a request that
// goes through the proxy, so a configuration without one is fine (and raises
// no fault) while no request needs it; an empty source for a request that
// needs it is an unexpected fault.
using ProxySource = std::function<config::ProxySettings()>;

// The whole reply body whatever the status; on failure "http request failed".
// Cloud API requests (the URL holds "nimbora") take the proxy when
// gCloudAPIProxy is set, all others when gWorkerAPIProxy is set.
Result<std::string> doRequest(const Request& req, std::int64_t timeoutSeconds, const ProxySource& proxy);
Result<std::string> get(const std::string& urlAddr, std::int64_t timeoutSeconds, const ProxySource& proxy);
Result<std::string> post(const std::string& urlAddr, const std::string& data, std::int64_t timeoutSeconds,
                         const ProxySource& proxy);

// `body` with the value of every JSON member named Password replaced by
// "********************"; everything else is left byte for byte.
std::string maskPasswords(std::string_view body);

// `text` (a URL, or an error text that holds one) with the values of the
// query parameters SecretId and Signature masked as the log echo of
// user.json masks a secret; everything else is left byte for byte.
std::string maskSignedQuery(std::string_view text);
// The URL without its query: the form of a signed URL that may be shown.
std::string withoutQuery(std::string_view url);

// Test seam: where a host name points (host -> IP address). It cannot
// switch verification off: certificates are still checked against the name
// in the URL. The trust store has its own seam (transport/trust_store.h).
void setHostAddressesForTest(std::map<std::string, std::string> hostToAddress);

}  // namespace lumaport::transport
