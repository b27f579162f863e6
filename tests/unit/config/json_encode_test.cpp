/*
 * Checks the JSON encoder: the indented and compact forms of a tree, string escaping, and the text
 * chosen for a double. The floats helper first turns every number into a double, as a tree read
 * from a file would have. This shows that integral floats are still written without a fraction.
 */
#include "config/json_encode.h"

#include <gtest/gtest.h>

#include <functional>

using namespace lumaport::config;

namespace {

// Every number a float, as in a tree read from a file.
Tree floats(const char* json) {
    Tree t = Tree::parse(json);
    // walk recurses through arrays and objects. It is held in a std::function so that the lambda
    // can call itself.
    std::function<void(Tree&)> walk = [&](Tree& v) {
        if (v.is_number()) {
            v = Tree(v.get<double>());
        } else if (v.is_structured()) {
            for (auto& e : v) {
                walk(e);
            }
        }
    };
    walk(t);
    return t;
}

}  // namespace

TEST(JsonEncode, IndentedFormIsSortedTabIndentedWithoutFinalLineBreak) {
    const Tree t = floats(R"({
        "b": {"z": [1, 2.5, {}], "a": []},
        "a": "x",
        "Z": {"k": null, "t": true, "f": false}
    })");
    // Keys sort by byte value, so Z comes before a and b. Empty containers stay on one line as []
    // and {}.
    EXPECT_EQ(encodeIndented(t),
              "{\n"
              "\t\"Z\": {\n"
              "\t\t\"f\": false,\n"
              "\t\t\"k\": null,\n"
              "\t\t\"t\": true\n"
              "\t},\n"
              "\t\"a\": \"x\",\n"
              "\t\"b\": {\n"
              "\t\t\"a\": [],\n"
              "\t\t\"z\": [\n"
              "\t\t\t1,\n"
              "\t\t\t2.5,\n"
              "\t\t\t{}\n"
              "\t\t]\n"
              "\t}\n"
              "}");
    EXPECT_EQ(encodeCompact(t), R"({"Z":{"f":false,"k":null,"t":true},"a":"x","b":{"a":[],"z":[1,2.5,{}]}})");
    EXPECT_EQ(encodeIndented(Tree::object()), "{}");
}

TEST(JsonEncode, StringsEscapeMarkupCharactersAndLineSeparators) {
    struct Case {
        const char* text;
        const char* json;
    };
    // Markup characters and U+2028 and U+2029 are escaped, other non-ASCII text stays raw, and an
    // invalid byte becomes U+FFFD.
    const Case cases[] = {
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
        {"tab\tnl\ncr\r\\", R"("tab\tnl\ncr\r\\")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"é 中 😀", "\"é 中 😀\""},
        {"bad \xff byte", R"("bad \ufffd byte")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(encodeString(c.text), c.json);
    }
}

TEST(JsonEncode, NumbersTakeTheShortestFormThatReadsBack) {
    struct Case {
        double value;
        const char* json;
    };
    // 1e20 is written in full but 1e21 in exponent form. Large values get the shortest digits that
    // read back as the same double, followed by zeros, so 12345678901234567890.0 becomes
    // 12345678901234567000.
    const Case cases[] = {
        {3.0, "3"},
        {100, "100"},
        {-7, "-7"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-7"},
        {0.000001, "0.000001"},
        {4503599627370497.0, "4503599627370497"},
        {0.30000000000000004, "0.30000000000000004"},
        {12345678901234567890.0, "12345678901234567000"},
        {-12345678901234567890.0, "-12345678901234567000"},
        {123456789012345670000.0, "123456789012345670000"},
        {1e19, "10000000000000000000"},
        {-1, "-1"},
        {0, "0"},
        {-0.0, "-0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(encodeNumber(c.value), c.json);
        // Parsing the text back must give the same double, so the shortest form loses no
        // precision.
        EXPECT_EQ(Tree::parse(c.json).get<double>(), c.value);
    }
}
