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

}  // namespace
}  // namespace lumaport
