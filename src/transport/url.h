// The URLs the HTTP client can send to: http and https with a host name, an
// IPv4 address or a bracketed IPv6 address, an optional port and a target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaport::transport {

struct Url {
    bool https = false;
    std::string host;    // without the brackets of an IPv6 literal
    std::string port;    // decimal, 1 to 65535; the scheme's default when absent
    std::string target;  // path and query, at least "/"; no fragment

    bool ipv6() const { return host.find(':') != std::string::npos; }
    // "host:port", IPv6 in brackets: the CONNECT target.
    std::string authority() const;
    // The authority without a default port: the Host header.
    std::string hostHeader() const;
    // The URL written out again, as requests and messages show it.
    std::string text() const;
};

// `lenient` takes any host without blanks or control bytes: a URL that only
// its host keeps from being sent is a request that cannot connect, not one
// that cannot be read.
enum class HostCheck { strict, lenient };

// nullopt when `text` is not an http or https URL with a usable host and
// port, or holds blanks or line breaks in its target. User information
// before an "@" is dropped.
std::optional<Url> parseUrl(std::string_view text, HostCheck check = HostCheck::strict);

// The URL a redirect's Location names: absolute, scheme-relative,
// host-relative or relative to the current path of `base`.
std::optional<Url> resolveLocation(const Url& base, const std::string& location);

// A decimal port from 1 to 65535, without sign or blanks.
bool validPort(const std::string& port);

}  // namespace lumaport::transport
