/*
 * Splits an http or https URL into scheme, host, port and target, and writes a Url back out as a
 * CONNECT authority, a Host header or full text. parseUrl strips the scheme and cuts the authority
 * at the first "/", "?" or "#". It then drops user information up to the last "@" and separates
 * host from port by brackets or the last colon, checking each. resolveLocation edits a copy of the
 * base and sends its text back through parseUrl, so every resolved URL passes the same checks as a
 * parsed one.
 */
#include "transport/url.h"

#include <algorithm>
#include <cctype>

namespace lumaport::transport {

namespace {

// `prefix` is in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    // The size check comes first so std::equal never reads past `s`; only `s` is lowered, which is
    // why `prefix` must already be lower case.
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char p, char c) {
               return std::tolower(static_cast<unsigned char>(c)) == p;
           });
}

// A host the client can name in a connection and a Host header: an IPv6
// literal (from between brackets) holds only hex digits, dots and colons;
// any other host holds no colon (it would be taken for an IPv6 literal and
// written out as another address), bracket, separator or control byte.
bool validHost(std::string_view host, bool bracketed, HostCheck check) {
    if (host.empty()) {
        return false;
    }
    // Lenient mode turns away only blanks, control bytes and DEL, so a colon or bracket in a host
    // still parses.
    if (check == HostCheck::lenient) {
        return std::none_of(host.begin(), host.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
    }
    if (bracketed) {
        return host.find(':') != std::string_view::npos && std::all_of(host.begin(), host.end(), [](unsigned char c) {
                   return std::isxdigit(c) != 0 || c == ':' || c == '.';
               });
    }
    return std::none_of(host.begin(), host.end(), [](unsigned char c) {
        return c <= ' ' || c == 0x7f || c == ':' || c == '/' || c == '\\' || c == '[' || c == ']';
    });
}

}  // namespace

// Host "::1" with port "8080" gives "[::1]:8080".
std::string Url::authority() const { return (ipv6() ? "[" + host + "]" : host) + ":" + port; }

std::string Url::hostHeader() const {
    // The ports are compared as text, so a port written "0443" is not taken for the default and
    // stays in the header.
    const bool defaultPort = port == (https ? "443" : "80");
    return defaultPort ? (ipv6() ? "[" + host + "]" : host) : authority();
}

std::string Url::text() const { return (https ? "https://" : "http://") + hostHeader() + target; }

bool validPort(const std::string& port) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // At most five digits reach stoi, so it cannot overflow; the range check then refuses "0" and
    // "65536".
    const int value = std::stoi(port);
    return value >= 1 && value <= 65535;
}

std::optional<Url> parseUrl(std::string_view text, HostCheck check) {
    Url url;
    if (startsWithNoCase(text, "https://")) {
        url.https = true;
        text.remove_prefix(8);
    } else if (startsWithNoCase(text, "http://")) {
        text.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    // With none of the three found, the whole remainder is the authority and `rest` is empty.
    const std::size_t authEnd = text.find_first_of("/?#");
    std::string_view authority = text.substr(0, authEnd);
    std::string_view rest = authEnd == std::string_view::npos ? std::string_view{} : text.substr(authEnd);
    // The last "@" wins: in "u:p@h@x" only "x" is kept.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    const bool bracketed = !authority.empty() && authority.front() == '[';
    if (bracketed) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // "[]" leaves an empty host, which validHost refuses.
        url.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            // Anything after the bracket other than ":port" is refused, e.g. "[::1]x".
            if (after.front() != ':') {
                return std::nullopt;
            }
            portText = after.substr(1);
        }
    } else {
        // "h:80" splits into "h" and "80"; with no colon, substr to npos keeps the whole authority
        // as the host.
        const std::size_t colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
        }
    }
    if (!validHost(url.host, bracketed, check)) {
        return std::nullopt;
    }
    // An empty port, absent or after a trailing colon as in "h:", takes the scheme's default.
    url.port = portText.empty() ? (url.https ? "443" : "80") : std::string(portText);
    if (!validPort(url.port)) {
        return std::nullopt;
    }
    // The fragment is dropped, then a "/" is put in front of an empty or query-only rest: "?a=1"
    // becomes "/?a=1".
    rest = rest.substr(0, rest.find('#'));
    url.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
    // A space, tab, CR or LF is refused, since it would end or split the request line.
    if (url.target.find_first_of(" \t\r\n") != std::string::npos) {
        return std::nullopt;
    }
    return url;
}

std::optional<Url> resolveLocation(const Url& base, const std::string& location) {
    if (startsWithNoCase(location, "http://") || startsWithNoCase(location, "https://")) {
        // An absolute Location is parsed on its own, taking nothing from `base`.
        return parseUrl(location);
    }
    if (location.rfind("//", 0) == 0) {
        // "//host/p" takes the scheme of `base`.
        return parseUrl((base.https ? "https:" : "http:") + location);
    }
    Url next = base;
    if (!location.empty() && location.front() == '/') {
        next.target = location;
    } else {
        // The query is cut, then everything after the last slash: base "/a/b?x" with "c" gives
        // "/a/c". Dot segments are kept as written.
        const std::string path = base.target.substr(0, base.target.find('?'));
        next.target = path.substr(0, path.rfind('/') + 1) + location;
    }
    // The round trip through text() re-checks the result and strips any fragment the location
    // carried.
    return parseUrl(next.text());
}

}  // namespace lumaport::transport
