/*
 * Turns text into forms fit for a terminal, a report, a shell command or a log. The two escape
 * functions share the byte and code-point helpers and differ on backslashes and on bytes that are
 * not UTF-8. The remaining helpers trim, undo rsync's octal name escapes, quote for a POSIX shell,
 * mask secrets and encode base64.
 */
#include "base/text.h"

namespace lumaport {

// Example: trimChars("xxabxx", "x") gives "ab"; text made only of those characters gives an empty
// string.
std::string trimChars(std::string_view s, std::string_view chars) {
    const std::size_t first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) {
        return "";
    }
    return std::string(s.substr(first, s.find_last_not_of(chars) - first + 1));
}

std::string trimSpace(std::string_view s) { return trimChars(s, " \t\n\v\f\r"); }

std::string trimLineFeeds(std::string_view s) { return trimChars(s, "\n"); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, const char* prefix, unsigned char c) {
    out += prefix;
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// Appends the escape of one byte below 0x80 and gives true, or gives false
// for a byte that needs none.
bool appendAsciiEscape(std::string& out, unsigned char c, Backslash backslash) {
    // A byte of 0x80 or more matches none of the cases and gives false, which lets callers pass
    // any byte.
    if (c == '\t') {
        out += "\\t";
    } else if (c == '\n') {
        out += "\\n";
    } else if (c == '\r') {
        out += "\\r";
    } else if (c == '\\' && backslash == Backslash::escape) {
        out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
        appendHexByte(out, "\\x", c);
    } else {
        return false;
    }
    return true;
}

// The length of the valid UTF-8 sequence at the start of `s` and its code
// point, or 0 when it is not one (overlong forms and surrogates included).
std::size_t utf8Sequence(std::string_view s, char32_t& point) {
    const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t min = 0;
    // Leads 0xc0 and 0xc1 could start only overlong two-byte forms, and leads above 0xf4 only
    // points past 0x10ffff, so all of these are refused at once.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
        min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
        min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
        // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with length 2.
        point = point << 6 | (byte(i) & 0x3f);
    }
    // The minimum catches overlong forms of the longer sequences: E0 80 80 decodes to 0, which is
    // below 0x800.
    if (point < min || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
        return 0;
    }
    return length;
}

// The embeddings, overrides and isolates, and the marks that act like them:
// each reorders what a terminal shows of the text after it.
bool isBidiControl(char32_t point) {
    return (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069) || point == 0x200e ||
           point == 0x200f || point == 0x061c;
}

void appendCodePoint(std::string& out, char32_t point) {
    out += "\\u";
    // Four hex digits suffice, as only points up to 0x9f and bidi controls, all below 0x10000,
    // reach here.
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(point >> shift) & 15];
    }
}

}  // namespace

std::string escapeControls(std::string_view s, Backslash backslash) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (appendAsciiEscape(out, c, backslash)) {
            continue;
        }
        char32_t point = 0;
        const std::size_t length = c >= 0x80 ? utf8Sequence(s.substr(i), point) : 0;
        if (length != 0 && (point <= 0x9f || isBidiControl(point))) {
            appendCodePoint(out, point);
            i += length - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string escapeForTerminal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!appendAsciiEscape(out, c, Backslash::keep)) {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        char32_t point = 0;
        const std::size_t length = utf8Sequence(s.substr(i), point);
        // Unlike escapeControls, a byte that starts no valid sequence is shown as "\xNN" and only
        // that byte is skipped, so decoding resumes at the next one.
        if (length == 0) {
            appendHexByte(out, "\\x", c);
            ++i;
        } else if (point <= 0x9f || isBidiControl(point)) {
            appendCodePoint(out, point);
            i += length;
        } else {
            out.append(s.substr(i, length));
            i += length;
        }
    }
    return out;
}

// Doubling backslashes makes the output unambiguous: a "\t" in it can only come from a tab, not
// from a name that held those two characters.
std::string escapeReportPath(std::string_view name) { return escapeControls(name, Backslash::escape); }

std::string unescapeRsyncName(std::string_view name) {
    auto octal = [](char c, char top) { return c >= '0' && c <= top; };
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // A byte is at most \#377.
        if (name[i] == '\\' && i + 4 < name.size() && name[i + 1] == '#' && octal(name[i + 2], '3') &&
            octal(name[i + 3], '7') && octal(name[i + 4], '7')) {
            out += static_cast<char>((name[i + 2] - '0') * 64 + (name[i + 3] - '0') * 8 + (name[i + 4] - '0'));
            i += 4;
        } else {
            out += name[i];
        }
    }
    return out;
}

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Inside single quotes the shell reads everything literally, so a quote closes the string,
        // adds an escaped quote and reopens: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::string maskSecret(std::string_view value) {
    const std::string mask(20, '*');
    // Below this length the two bytes at each end would give away too much
    // of the value (a four-byte value would be shown whole).
    constexpr std::size_t kMinPartlyShown = 16;
    if (value.empty()) {
        return {};
    }
    // Example: a 16-byte value keeps its first two and last two bytes around twenty asterisks. Any
    // shorter value shows only the asterisks, so its length is hidden too.
    if (value.size() < kMinPartlyShown) {
        return mask;
    }
    return std::string(value.substr(0, 2)) + mask + std::string(value.substr(value.size() - 2));
}

std::string base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // At most one or two bytes are left over: "M" gives "TQ==" and "Ma" gives "TWE=".
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace lumaport
