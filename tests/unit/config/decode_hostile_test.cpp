#include <gtest/gtest.h>

#include <string>

#include "config/files.h"
#include "config/json_encode.h"

using lumaport::config::decode;

namespace {

// {"a":[[...]]} with `arrays` nested arrays: the object is one level more.
std::string nested(int arrays) {
    return "{\"a\":" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
}

}  // namespace

TEST(DecodeHostile, RefusesNestingBeyondAThousandLevels) {
    const auto deepest = decode(nested(999));
    ASSERT_TRUE(deepest.ok()) << deepest.err->text;
    // The accepted tree must also survive being written back.
    EXPECT_EQ(decode(lumaport::config::encodeIndented(deepest.value)).value, deepest.value);

    for (int arrays : {1000, 400000}) {
        SCOPED_TRACE(arrays);
        const auto tooDeep = decode(nested(arrays));
        ASSERT_FALSE(tooDeep.ok());
        EXPECT_EQ(tooDeep.err->text, "json: nested more than 1000 levels deep");
    }
}
