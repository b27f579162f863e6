/*
 * Replaces the transport's get, post and doRequest at link time, so each call answers with the
 * body last given to fuzz::setReply. The method, URL, payload, timeout and proxy are all ignored.
 * gReply is one string shared by every call, so setReply has to come before the call under test.
 */
#include "fake_transport.h"

#include "transport/http.h"

namespace lumaport::transport {

std::atomic<bool> gCloudAPIProxy{false};
std::atomic<bool> gWorkerAPIProxy{false};

namespace {
std::string gReply;
}  // namespace

Result<std::string> doRequest(const Request&, std::int64_t, const ProxySource&) {
    // Every request succeeds, so only the reply readers are exercised, never the transport's error
    // paths.
    return Result<std::string>::success(gReply);
}

Result<std::string> get(const std::string& urlAddr, std::int64_t timeoutSeconds, const ProxySource& proxy) {
    return doRequest(Request{"GET", urlAddr, ""}, timeoutSeconds, proxy);
}

Result<std::string> post(const std::string& urlAddr, const std::string& data, std::int64_t timeoutSeconds,
                         const ProxySource& proxy) {
    return doRequest(Request{"POST", urlAddr, data}, timeoutSeconds, proxy);
}

}  // namespace lumaport::transport

namespace fuzz {

void setReply(std::string body) { lumaport::transport::gReply = std::move(body); }

}  // namespace fuzz
