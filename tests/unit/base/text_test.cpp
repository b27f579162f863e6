#include "base/text.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace lumaport {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
    struct Case {
        std::string bytes;
        const char* encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // Bytes above 127 and the last two letters of the alphabet.
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\0\0", 2), "AAA="},
        {"u:p@/%#:q", "dTpwQC8lIzpx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(base64Encode(c.bytes), c.encoded);
    }
}

// The proxy credentials and the request signature went through OpenSSL's
// encoder before; the wire must not tell the difference.
TEST(Base64, MatchesTheEncoderItReplacedForEveryLengthAndByte) {
    std::string bytes;
    for (int length = 0; length <= 300; ++length) {
        std::string expected(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int n =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        expected.resize(static_cast<std::size_t>(n));
        ASSERT_EQ(base64Encode(bytes), expected) << "length " << length;
        bytes += static_cast<char>(length * 37 + 11);
    }
}

// What a terminal would act on: a lone 0x9b is CSI to an 8-bit terminal,
// and a bidirectional control reorders the rest of the line.
TEST(TerminalText, EscapesWhatATerminalWouldActOnAndKeepsTheRest) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 back\\slash",
         "plain caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 back\\slash"},
        {"\x1b[2J\t\n\r\x7f", "\\x1b[2J\\t\\n\\r\\x7f"},
        {"lone \x9b"
         "1m and \xff",
         "lone \\x9b1m and \\xff"},
        {"C1 \xc2\x9b"
         "1m",
         "C1 \\u009b1m"},
        {"\xe2\x80\xaa\xe2\x80\xae"
         "evil"
         "\xe2\x81\xa6\xe2\x81\xa9",
         "\\u202a\\u202eevil\\u2066\\u2069"},
        {"marks \xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "marks \\u200e\\u200f\\u061c"},
        // Next to the controls, not one of them.
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"\xe2\x80\x8d\xe2\x80\x90\xd8\x9b", "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b"},
        // Overlong, surrogate, above U+10FFFF, cut short: every byte alone.
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"end \xe2\x80", "end \\xe2\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(escapeForTerminal(c.text), c.shown);
    }
}

TEST(ReportPath, EscapesWhatWouldBreakALineOrAColumnAndUndoesRsyncsEscapes) {
    struct Case {
        std::string rsync;  // as rsync writes the name
        std::string bytes;
        std::string report;
    };
    const Case cases[] = {
        {"var/log/syslog", "var/log/syslog", "var/log/syslog"},
        {"a\\#011b", "a\tb", "a\\tb"},
        {"line\\#012feed\\#015", "line\nfeed\r", "line\\nfeed\\r"},
        // rsync escapes a backslash only before "#".
        {"back\\slash\\#134#", "back\\slash\\#", "back\\\\slash\\\\#"},
        {"caf\\#303\\#251", "caf\xc3\xa9", "caf\xc3\xa9"},
        // A bidirectional control would reorder the line a person reads.
        {"a\\#342\\#200\\#256b",
         "a\xe2\x80\xae"
         "b",
         "a\\u202eb"},
        // Not an escape: too short, not octal, or above one byte.
        {"x\\#01", "x\\#01", "x\\\\#01"},
        {"x\\#09a", "x\\#09a", "x\\\\#09a"},
        {"x\\#400", "x\\#400", "x\\\\#400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rsync);
        EXPECT_EQ(unescapeRsyncName(c.rsync), c.bytes);
        EXPECT_EQ(escapeReportPath(c.bytes), c.report);
    }
}

TEST(ReportPath, UndoesRsyncsEscapesOnlyWhereTheyAreWhole) {
    const std::pair<const char*, std::string> cases[] = {
        {"var/new\\#012line", "var/new\nline"},
        {"\\#033[2J\\#177", "\x1b[2J\x7f"},
        {"a\\#3771",
         "a\xff"
         "1"},
        {"back\\slash and \\#134#", "back\\slash and \\#"},
        {"not \\#400 \\#08 \\#01 \\#", "not \\#400 \\#08 \\#01 \\#"},
    };
    for (const auto& [logged, name] : cases) {
        SCOPED_TRACE(logged);
        EXPECT_EQ(unescapeRsyncName(logged), name);
    }
}

}  // namespace
}  // namespace lumaport
