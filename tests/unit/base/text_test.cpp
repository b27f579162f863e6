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
