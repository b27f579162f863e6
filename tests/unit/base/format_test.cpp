/*
 * Tests of formatFloat and formatMessage against fixed texts. formatFloat writes the shortest
 * digits that read back to the same double, with an exponent rule; formatMessage fills printf-like
 * verbs from Args and writes misuse, such as a missing or extra argument or a verb that does not
 * fit the value, into the text instead of failing.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>

using lumaport::Args;
using lumaport::formatFloat;
using lumaport::formatMessage;

TEST(FormatFloat, ShortestFormWithExponentRule) {
    struct Case {
        double value;
        const char* text;
    };
    // The exponent form is used when the decimal exponent is below -4 or at least 6: 999999 stays
    // plain and 1e6 becomes "1e+06", 0.0001 stays plain and 0.00001 becomes "1e-05"; exponents
    // keep two digits.
    const Case cases[] = {
        {1e6, "1e+06"},
        {123456.0, "123456"},
        {1234567.0, "1.234567e+06"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {42.7, "42.7"},
        {-3.5, "-3.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0, "0"},
        {1.5e7, "1.5e+07"},
        {100, "100"},
        {999999.0, "999999"},
        {1e21, "1e+21"},
        {-2.5e-9, "-2.5e-09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatFloat(c.value), c.text);
    }
}

TEST(FormatMessage, WithoutArgumentsTakesTextLiterally) {
    // Without arguments the text is not scanned for verbs, so "%d" and a lone "%" pass unchanged.
    EXPECT_EQ(formatMessage("50%", {}), "50%");
    EXPECT_EQ(formatMessage("100%d done %s", {}), "100%d done %s");
}

TEST(FormatMessage, Placeholders) {
    lumaport::Status none;
    lumaport::Status err = lumaport::Error{"http request failed"};
    EXPECT_EQ(formatMessage("Call CloudAPI[%s] failed: %s", Args{"DescribeInstances", err}),
              "Call CloudAPI[DescribeInstances] failed: http request failed");
    EXPECT_EQ(formatMessage("%v|%v|%v|%v", Args{none, 1e6, true, 7}), "<nil>|1e+06|true|7");
    // The width pads to two digits but never cuts, so 105 stays 105.
    EXPECT_EQ(formatMessage("%02d:%02d:%02d", Args{3, 2, 105}), "03:02:105");
    EXPECT_EQ(formatMessage("%c[0m", Args{27}), "\x1b[0m");
    EXPECT_EQ(formatMessage("%v", Args{std::vector<std::string>{"a", "b"}}), "[a b]");
    EXPECT_EQ(formatMessage("%v %v", Args{std::vector<double>{1e6, 0.5}, std::vector<std::string>{}}),
              "[1e+06 0.5] []");
    EXPECT_EQ(formatMessage("%s|%v|%d", Args{lumaport::Error{"bad echo"}, static_cast<const char*>(nullptr), -12}),
              "bad echo|<nil>|-12");
    EXPECT_EQ(formatMessage("%02d%%", Args{7}), "07%");
    // With arguments "%%" becomes "%", and an unused argument is appended with its type: "100%"
    // plus "%!(EXTRA int=1)".
    EXPECT_EQ(formatMessage("100%%", Args{1}), "100%%!(EXTRA int=1)");
    EXPECT_EQ(formatMessage("%s and %s", Args{"one"}), "one and %!s(MISSING)");
}

TEST(FormatMessage, DecimalVerbCutsOnlyFloatsThatFitAnInteger) {
    // %d truncates a float toward zero: 42.9 gives 42 and -7.5 gives -7.
    EXPECT_EQ(formatMessage("%d", Args{42.9}), "42");
    EXPECT_EQ(formatMessage("%d", Args{-7.5}), "-7");
    EXPECT_EQ(formatMessage("%d", Args{2.28e307}), "%!d(float64=2.28e+307)");
    // -2^63 is the lowest 64-bit integer and fits, while 2^63 is one past the highest, so it,
    // 2.28e307 and NaN come out as %!d(float64=...) in formatFloat's form.
    EXPECT_EQ(formatMessage("%d", Args{-0x1p63}), "-9223372036854775808");
    EXPECT_EQ(formatMessage("%d", Args{0x1p63}), "%!d(float64=9.223372036854776e+18)");
    EXPECT_EQ(formatMessage("%d", Args{NAN}), "%!d(float64=NaN)");
}
