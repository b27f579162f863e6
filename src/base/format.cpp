/*
 * Renders messages in a printf-like style. formatMessage walks the format and parses each
 * directive's flags, width, precision and verb into a Spec. It hands that Spec with the next Arg
 * to render, which converts by the Arg's kind and pads the result. An argument that does not fit
 * its verb, a missing one, extra ones and a format ending mid-directive all show as marks in the
 * text, such as "%!d(string=abc)", so formatting itself never fails. formatFloat gives the natural
 * form of floats, also inside lists.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace lumaport {

namespace {

// Example: {"a", "b"} gives "[a b]", and an empty list gives "[]".
std::string joinList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += items[i];
    }
    out += ']';
    return out;
}

// One parsed directive; a width or precision of -1 means the format gave none.
struct Spec {
    bool minus = false;
    bool plus = false;
    bool zero = false;
    bool space = false;
    int width = -1;
    int precision = -1;
    char verb = 0;
};

// Left alignment wins over zero filling, and zeros go after a sign: width 5 with zero fill turns
// "-42" into "-0042". A body at or over the width is kept whole.
std::string pad(std::string body, const Spec& spec, bool numeric) {
    if (spec.width < 0 || static_cast<int>(body.size()) >= spec.width) {
        return body;
    }
    const std::size_t fill = static_cast<std::size_t>(spec.width) - body.size();
    if (spec.minus) {
        return body + std::string(fill, ' ');
    }
    if (spec.zero && numeric) {
        std::size_t signAt = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
        return body.substr(0, signAt) + std::string(fill, '0') + body.substr(signAt);
    }
    return std::string(fill, ' ') + body;
}

// The type names shown in the marks for a mismatched or extra argument.
std::string typeName(const Arg& a) {
    switch (a.kind()) {
        case Arg::Kind::nil:
            return "<nil>";
        case Arg::Kind::text:
            return "string";
        case Arg::Kind::integer:
            return "int";
        case Arg::Kind::floating:
            return "float64";
        case Arg::Kind::boolean:
            return "bool";
        case Arg::Kind::list:
            return "list";
    }
    return "?";
}

std::string render(const Spec& spec, const Arg& a) {
    switch (spec.verb) {
        case 'v':
        case 's': {
            std::string s = a.natural();
            // Precision cuts only text, so "%.2s" gives "ab" for "abc" but leaves a number or list
            // whole.
            if (spec.precision >= 0 && a.kind() == Arg::Kind::text &&
                static_cast<std::size_t>(spec.precision) < s.size()) {
                s.resize(static_cast<std::size_t>(spec.precision));
            }
            return pad(s, spec, false);
        }
        case 'q': {
            // Only quotes and backslashes are escaped; other bytes, controls included, go through
            // as they are.
            std::string out = "\"";
            for (char c : a.natural()) {
                if (c == '"' || c == '\\') {
                    out += '\\';
                }
                out += c;
            }
            return pad(out + "\"", spec, false);
        }
        case 'd': {
            if (a.kind() == Arg::Kind::integer) {
                std::string s = std::to_string(a.integer());
                if (spec.plus && a.integer() >= 0) {
                    s = "+" + s;
                }
                return pad(s, spec, true);
            }
            // Only a float that an integer can hold is cut to one; converting any
            // other (1e300 read from a reply) is undefined.
            if (a.kind() == Arg::Kind::floating && a.floating() >= -0x1p63 && a.floating() < 0x1p63) {
                return pad(std::to_string(static_cast<long long>(a.floating())), spec, true);
            }
            return "%!d(" + typeName(a) + "=" + a.natural() + ")";
        }
        case 'x':
        case 'X': {
            if (a.kind() == Arg::Kind::integer) {
                char buf[32];
                // The cast reads a negative value as its 64-bit two's complement, so -1 prints as
                // ffffffffffffffff.
                std::snprintf(buf, sizeof buf, spec.verb == 'x' ? "%llx" : "%llX",
                              static_cast<unsigned long long>(a.integer()));
                return pad(buf, spec, true);
            }
            return "%!x(" + typeName(a) + "=" + a.natural() + ")";
        }
        case 'c': {
            // The integer is taken as a code point and encoded in UTF-8: 0xE9 gives the two bytes
            // C3 A9.
            if (a.kind() == Arg::Kind::integer) {
                const auto cp = static_cast<std::uint32_t>(a.integer());
                std::string s;
                if (cp < 0x80) {
                    s += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    s += static_cast<char>(0xC0 | (cp >> 6));
                    s += static_cast<char>(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    s += static_cast<char>(0xE0 | (cp >> 12));
                    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    s += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    s += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
                    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    s += static_cast<char>(0x80 | (cp & 0x3F));
                }
                return pad(s, spec, false);
            }
            return "%!c(" + typeName(a) + "=" + a.natural() + ")";
        }
        case 'f':
        case 'e':
        case 'g': {
            double v = a.kind() == Arg::Kind::floating  ? a.floating()
                       : a.kind() == Arg::Kind::integer ? static_cast<double>(a.integer())
                                                        : NAN;
            if (a.kind() != Arg::Kind::floating && a.kind() != Arg::Kind::integer) {
                // Text, booleans, nil and lists have no number to show, so they get the mark with
                // the verb named.
                return std::string("%!") + spec.verb + "(" + typeName(a) + "=" + a.natural() + ")";
            }
            char fmt[16];
            // The verb and precision are written into a C format, with 6 places when none is
            // given: "%.2f" turns 3.14159 into "3.14".
            std::snprintf(fmt, sizeof fmt, "%%.%d%c", spec.precision >= 0 ? spec.precision : 6, spec.verb);
            char buf[512];
            std::snprintf(buf, sizeof buf, fmt, v);
            return pad(buf, spec, true);
        }
        default:
            return std::string("%!") + spec.verb + "(" + typeName(a) + "=" + a.natural() + ")";
    }
}

}  // namespace

// A list is stored already joined, so its natural form is simply the stored text.
Arg::Arg(const std::vector<std::string>& items) : kind_(Kind::list), text_(joinList(items)) {}

Arg::Arg(const std::vector<double>& items) : kind_(Kind::list) {
    std::vector<std::string> parts;
    parts.reserve(items.size());
    for (double d : items) {
        parts.push_back(formatFloat(d));
    }
    text_ = joinList(parts);
}

std::string Arg::natural() const {
    switch (kind_) {
        case Kind::nil:
            return "<nil>";
        case Kind::text:
        case Kind::list:
            return text_;
        case Kind::integer:
            return std::to_string(integer_);
        case Kind::floating:
            return formatFloat(floating_);
        case Kind::boolean:
            return integer_ ? "true" : "false";
    }
    return {};
}

std::string formatFloat(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    if (value == 0) {
        return std::signbit(value) ? "-0" : "0";
    }
    char sci[64];
    // The shortest scientific form that reads back to the value decides the exponent, as in
    // 1.23456e+05 for 123456.
    auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    std::string s(sci, r.ptr);
    const std::size_t e = s.find('e');
    const int exponent = std::stoi(s.substr(e + 1));
    // Example: 123456 has exponent 5 and prints fixed as "123456", while 1e6 has exponent 6 and
    // stays "1e+06". Likewise 0.001 has exponent -3 and prints "0.001", and 0.00001 stays "1e-05".
    if (exponent < -4 || exponent >= 6) {
        // to_chars writes at least two exponent digits, as wanted.
        return s;
    }
    char fixed[400];
    r = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
    return std::string(fixed, r.ptr);
}

std::string formatMessage(std::string_view format, const Args& args) {
    if (args.empty()) {
        return std::string(format);
    }
    std::string out;
    out.reserve(format.size() + 32);
    // next indexes the argument for the next directive that takes one; "%%" takes none.
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // A lone "%" at the end has no verb, so the mark ends the output.
        if (i + 1 >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        // Example: "%-5d" sets minus and width 5 with verb d, and renders 42 as "42   ".
        Spec spec;
        std::size_t j = i + 1;
        // Flags may repeat and come in any order; "#" is accepted and has no effect.
        for (; j < format.size(); ++j) {
            const char f = format[j];
            if (f == '-') {
                spec.minus = true;
            } else if (f == '+') {
                spec.plus = true;
            } else if (f == '0') {
                spec.zero = true;
            } else if (f == ' ') {
                spec.space = true;
            } else if (f == '#') {
            } else {
                break;
            }
        }
        // The width is capped at 4096 and the precision, below, at 400, so a huge number in a
        // format neither overflows the int nor asks for an enormous pad.
        while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
            spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (format[j] - '0');
            if (spec.width > 4096) {
                spec.width = 4096;
            }
            ++j;
        }
        if (j < format.size() && format[j] == '.') {
            spec.precision = 0;
            ++j;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
                spec.precision = spec.precision * 10 + (format[j] - '0');
                if (spec.precision > 400) {
                    spec.precision = 400;
                }
                ++j;
            }
        }
        if (j >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        // Whatever byte follows is the verb; an unknown one still uses up an argument and shows as
        // a mark from render.
        spec.verb = format[j];
        i = j;
        if (spec.verb == '%') {
            out += '%';
            continue;
        }
        // Example: "%d %d" with one argument gives "1 %!d(MISSING)".
        if (next >= args.size()) {
            out += std::string("%!") + spec.verb + "(MISSING)";
            continue;
        }
        out += render(spec, args[next++]);
    }
    // Unused arguments are listed at the end: "%d" with 1 and 3 gives "1%!(EXTRA int=3)".
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (std::size_t k = next; k < args.size(); ++k) {
            if (k > next) {
                out += ", ";
            }
            out += typeName(args[k]) + "=" + args[k].natural();
        }
        out += ")";
    }
    return out;
}

}  // namespace lumaport
