/*
 * Turns a configuration tree into JSON text by hand, by the rules set out in json_encode.h.
 * encodeCompact and encodeIndented both start encodeInto at depth 0. encodeInto recurses through
 * arrays and objects, sends every string and key to encodeString and every float to encodeNumber.
 * encodeString relies on utf8Length to keep valid multibyte sequences whole, and encodeNumber
 * hands integral values of magnitude 1 or more to plainIntegral.
 */
#include "config/json_encode.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace lumaport::config {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8Length(const std::string& s, std::size_t i, std::uint32_t& cp) {
    // Lead bytes 0xC0, 0xC1 and 0xF5 upward are refused because they can only begin overlong or
    // out-of-range sequences. Each continuation byte adds six bits to cp. Example: C3 A9 gives
    // (0x03 << 6) | 0x29 = 0xE9, length 2.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the string counts as invalid, so nothing is read past the
    // end.
    if (i + len > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects the overlong forms, the UTF-16 surrogate halves and the values past U+10FFFF, none
    // of which the lead byte alone can rule out.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    return len;
}

void encodeInto(std::string& out, const Tree& v, bool indent, int depth) {
    // Indented output puts each element on its own line, one tab per level, with the closing
    // bracket back at the parent's depth. For example, {"a":[1]} becomes "{", then a newline and
    // one tab, then "a": [, then a newline and two tabs, then 1, then a newline and one tab, then
    // "]", then a newline and "}".
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<std::size_t>(d), '\t');
    };
    switch (v.type()) {
        case Tree::value_t::null:
            out += "null";
            break;
        case Tree::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Tree::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case Tree::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case Tree::value_t::number_float:
            out += encodeNumber(v.get<double>());
            break;
        case Tree::value_t::string:
            out += encodeString(v.get_ref<const std::string&>());
            break;
        case Tree::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) {
                    out += ',';
                }
                first = false;
                if (indent) {
                    newline(depth + 1);
                }
                encodeInto(out, e, indent, depth + 1);
            }
            if (indent) {
                newline(depth);
            }
            out += ']';
            break;
        }
        case Tree::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            // nlohmann's object is a std::map: iteration is in byte order of the keys.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) {
                    out += ',';
                }
                first = false;
                if (indent) {
                    newline(depth + 1);
                }
                out += encodeString(it.key());
                out += indent ? ": " : ":";
                encodeInto(out, it.value(), indent, depth + 1);
            }
            if (indent) {
                newline(depth);
            }
            out += '}';
            break;
        }
        // Binary and discarded values have no JSON form, so they come out as null.
        default:
            out += "null";
            break;
    }
}

// Fixed notation of a large integral value spells out its exact binary
// value (12345678901234567168) although fewer digits read back the same;
// the shortest digits padded with zeros (12345678901234567000) do.
std::string plainIntegral(double value) {
    char buf[64];
    // The shortest round-trip digits in scientific form, with the point removed and zeros added up
    // to the count of integer digits, give the plain integer. Example: -300 is "-3e+02", so the
    // digits are "-3", the exponent is 2 and the width is 2 + 1 + 1 = 4, and two zeros make
    // "-300".
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    int exponent = 0;
    // The '+' of a positive exponent is skipped because from_chars for integers does not accept a
    // leading plus sign.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    std::string out;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') {
            out += c;
        }
    }
    // An integral value never needs more digits than its integer part has.
    const std::size_t width = static_cast<std::size_t>(exponent) + 1 + (value < 0 ? 1 : 0);
    out.append(width - out.size(), '0');
    return out;
}

}  // namespace

std::string encodeString(const std::string& s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t len = utf8Length(s, i, cp);
        // Each byte that does not start a valid sequence becomes one U+FFFD, and the scan then
        // moves on by a single byte, so only valid UTF-8 reaches the output.
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // Every valid sequence other than these two is copied byte for byte.
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s, i, len);
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string encodeNumber(double value) {
    if (!std::isfinite(value)) {
        // Cannot come from a parsed file; keep the output valid JSON.
        return "null";
    }
    const double a = std::fabs(value);
    char buf[400];
    // Magnitudes below 1e-6, or of 1e21 and above, take the shortest scientific form; zero never
    // does.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        // e-07 -> e-7, as the shortest readable form.
        const std::size_t e = s.find('e');
        // to_chars writes at least two exponent digits. Example: for "1e-07", e is 1 and the size
        // is 5, so 5 - 1 == 4 and s[3] is '0'; that zero is erased, giving "1e-7", while "1e+21"
        // and "1e-100" are kept as they are.
        if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4) {
            s.erase(e + 2, 1);
        }
        return s;
    }
    // Example: 1e20 is written as "100000000000000000000", with no exponent and no decimal point.
    if (a >= 1 && value == std::trunc(value)) {
        return plainIntegral(value);
    }
    // What is left, zero and the non-integral values from 1e-6 up, takes the shortest fixed form,
    // such as 0.5 or 0.000001.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s == "-0") {
        return "-0";
    }
    return s;
}

std::string encodeCompact(const Tree& value) {
    std::string out;
    encodeInto(out, value, false, 0);
    return out;
}

std::string encodeIndented(const Tree& value) {
    std::string out;
    encodeInto(out, value, true, 0);
    return out;
}

}  // namespace lumaport::config
