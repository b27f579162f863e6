// URLs come from client.json (the proxy address of the cloud API) and from
// peers (a redirect's Location). The reader must never fail, and what it
// accepts must be a URL the client can send to: a host, a valid port, a
// target that starts with "/" and holds no blank or line break, written
// out again to the same URL.
#include "transport/url.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using lumaport::transport::parseUrl;
using lumaport::transport::resolveLocation;
using lumaport::transport::Url;

namespace {

void check(const Url& url, std::string_view from) {
    const bool sendable = !url.host.empty() && lumaport::transport::validPort(url.port) && !url.target.empty() &&
                          url.target.front() == '/' && url.target.find_first_of(" \t\r\n") == std::string::npos;
    const auto again = parseUrl(url.text());
    const bool same = again && again->https == url.https && again->host == url.host && again->port == url.port &&
                      again->target == url.target;
    if (!sendable || !same) {
        std::fprintf(stderr, "accepted %.*s as %s (host %s, port %s, target %s)\n", static_cast<int>(from.size()),
                     from.data(), url.text().c_str(), url.host.c_str(), url.port.c_str(), url.target.c_str());
        std::abort();
    }
}

}  // namespace

// The first line is a URL of its own; the rest is a Location relative to a
// URL the client has sent to.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    const std::string_view first = input.substr(0, cut);
    if (const auto url = parseUrl(first)) {
        check(*url, first);
    }
    if (cut != std::string_view::npos) {
        static const Url base = *parseUrl("https://instance.nimboraapi.com:8443/a/b?c=d");
        const std::string location(input.substr(cut + 1));
        if (const auto url = resolveLocation(base, location)) {
            check(*url, location);
        }
    }
    return 0;
}
