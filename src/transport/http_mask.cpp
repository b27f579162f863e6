#include <cctype>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "transport/http.h"

namespace lumaport::transport {

namespace {

constexpr std::string_view kMask = "\"********************\"";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && isSpace(s[i])) {
        ++i;
    }
    return i;
}

// `i` is at an opening quote; gives the index just past the closing one (or
// the end of a cut-off text).
std::size_t skipString(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return s.size();
}

// `i` is at the first byte of a value; gives the index just past it. Nested
// containers are skipped whole so that a Password holding an object is
// masked as one value.
std::size_t skipValue(std::string_view s, std::size_t i) {
    if (i >= s.size()) {
        return i;
    }
    if (s[i] == '"') {
        return skipString(s, i);
    }
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                i = skipString(s, i);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    return i + 1;
                }
            }
            ++i;
        }
        return i;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) {
        ++i;
    }
    return i;
}

// `token` is a whole JSON string, quotes included. A peer may escape any
// character of a member name: "Pass\u0077ord" names the same member.
bool namesPassword(std::string_view token) {
    if (token == "\"Password\"") {
        return true;
    }
    if (token.find('\\') == std::string_view::npos) {
        return false;
    }
    const auto name = nlohmann::json::parse(token, nullptr, false);
    return name.is_string() && name.get_ref<const std::string&>() == "Password";
}

}  // namespace

// A token walk rather than decode-and-encode: the logged text must stay as
// the peer sent it (member order, spacing, numbers), only the secrets go.
std::string maskPasswords(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '"') {
            ++i;
            continue;
        }
        const std::size_t end = skipString(body, i);
        const bool isPasswordKey = namesPassword(body.substr(i, end - i));
        i = end;
        if (!isPasswordKey) {
            continue;
        }
        std::size_t colon = skipSpace(body, i);
        if (colon >= body.size() || body[colon] != ':') {
            continue;
        }
        const std::size_t valueStart = skipSpace(body, colon + 1);
        const std::size_t valueEnd = skipValue(body, valueStart);
        out.append(body.substr(copied, valueStart - copied));
        out.append(kMask);
        copied = i = valueEnd;
    }
    out.append(body.substr(copied));
    return out;
}

std::string maskSignedQuery(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '?' && text[i] != '&') {
            continue;
        }
        for (std::string_view name : {"SecretId=", "Signature="}) {
            if (text.substr(i + 1, name.size()) != name) {
                continue;
            }
            const std::size_t start = i + 1 + name.size();
            // A URL inside an error text ends at a quote or a blank.
            std::size_t end = text.find_first_of("&#\" ' \t\r\n", start);
            end = end == std::string_view::npos ? text.size() : end;
            out.append(text.substr(copied, start - copied));
            out.append(maskSecret(text.substr(start, end - start)));
            copied = end;
            i = end - 1;
            break;
        }
    }
    out.append(text.substr(copied));
    return out;
}

std::string withoutQuery(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

}  // namespace lumaport::transport
