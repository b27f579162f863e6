/*
 * Checks how the Compress member under Client.Rsync is read into the Compress enum, and how a
 * separate CompressChoice member is read as an optional bool and then removed. Every case builds
 * its input with withRsync, which nests one parsed JSON object at Client.Rsync, so only that
 * object varies between cases.
 */
#include "config/compress.h"

#include <gtest/gtest.h>

namespace lumaport::config {
namespace {

Tree withRsync(const char* rsyncJson) { return Tree{{"Client", {{"Rsync", Tree::parse(rsyncJson)}}}}; }

// An absent or null member counts as on, the same as true. Only the exact string auto maps to
// choose; the next test shows that Auto is refused.
TEST(CompressSetting, AbsentAndTrueCompressFalseDoesNotAutoChooses) {
    struct Case {
        const char* rsync;
        Compress expected;
    };
    const Case cases[] = {
        {R"({})", Compress::on},
        {R"({"Compress": null})", Compress::on},
        {R"({"Compress": true})", Compress::on},
        {R"({"Compress": false})", Compress::off},
        {R"({"Compress": "auto"})", Compress::choose},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rsync);
        EXPECT_EQ(readCompress(withRsync(c.rsync)), c.expected);
    }
}

TEST(CompressSetting, AnyOtherValueIsATypeFault) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"Compress": "Auto"})", "`Client.Rsync.Compress` is string, not bool"},
        {R"({"Compress": 1})", "`Client.Rsync.Compress` is number, not bool"},
        {R"({"Compress": []})", "`Client.Rsync.Compress` is array, not bool"},
    };
    for (const auto& [rsync, message] : cases) {
        SCOPED_TRACE(rsync);
        // A return from readCompress is a failure here. Each value must throw, and the message
        // must name the full path and the type that was found.
        try {
            readCompress(withRsync(rsync));
            ADD_FAILURE() << "no fault";
        } catch (const UnexpectedFault& fault) {
            EXPECT_STREQ(fault.what(), message);
        }
    }
}

TEST(CompressSetting, TheChoiceIsReadAndForgotten) {
    Tree t = withRsync(R"({"Compress": "auto", "CompressChoice": "off"})");
    EXPECT_EQ(readCompressChoice(t), false);
    EXPECT_EQ(readCompressChoice(withRsync(R"({"CompressChoice": "on"})")), true);
    // A value other than on or off gives no choice instead of a fault.
    EXPECT_EQ(readCompressChoice(withRsync(R"({"CompressChoice": "maybe"})")), std::nullopt);
    // Forgetting removes CompressChoice and keeps Compress. A tree without the member is left
    // equal to what it was.
    forgetCompressChoice(t);
    EXPECT_EQ(t, withRsync(R"({"Compress": "auto"})"));
    Tree without = withRsync(R"({"Count": 0})");
    forgetCompressChoice(without);
    EXPECT_EQ(without, withRsync(R"({"Count": 0})"));
}

}  // namespace
}  // namespace lumaport::config
