/*
 * Tests command-line parsing into ParsedOptions, and the usage text. usage is set on refusal with
 * a reason as the message, or with an empty message for a help request.
 */
#include "main/options.h"

#include <gtest/gtest.h>

using namespace lumaport::run;

// Flags take one dash or two. Booleans take an optional =true or =false, while -log-level and
// -log-file take either =value or the next argument, even one that looks like a flag, as in
// "-log-file -clean". "--" ends the flags. When unset, the log level is 2 and the log file is
// empty.
TEST(Options, AcceptsBothDashFormsAndBothValueForms) {
    struct Case {
        std::vector<std::string> args;
        bool clean, version, check;
        int logLevel;
        const char* logFile;
    };
    const Case cases[] = {
        {{}, false, false, false, 2, ""},
        {{"-version"}, false, true, false, 2, ""},
        {{"--clean"}, true, false, false, 2, ""},
        {{"-check=true", "-clean=false"}, false, false, true, 2, ""},
        {{"--version=false", "-check"}, false, false, true, 2, ""},
        {{"-log-level", "3", "--log-file", "/var/log/lp"}, false, false, false, 3, "/var/log/lp"},
        {{"-log-level=-1", "-log-file="}, false, false, false, -1, ""},
        {{"--log-level=+1", "-log-file=a=b"}, false, false, false, 1, "a=b"},
        {{"-log-file", "-clean"}, false, false, false, 2, "-clean"},
        {{"-clean", "--"}, true, false, false, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ParsedOptions p = parseOptions(c.args);
        ASSERT_FALSE(p.usage) << p.message;
        EXPECT_EQ(p.options.clean, c.clean);
        EXPECT_EQ(p.options.version, c.version);
        EXPECT_EQ(p.options.check, c.check);
        EXPECT_EQ(p.options.logLevel, c.logLevel);
        EXPECT_EQ(p.options.logFile, c.logFile);
    }
}

// A help flag asks for usage with no message, even after other flags. A value too large for an
// int, a fraction or empty text fails to parse. Three dashes or an empty name is bad syntax. Any
// argument that is not a flag is refused, including one after "--" and a lone dash.
TEST(Options, RefusesWhatItCannotReadWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"-clean", "-help"}, ""},
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-log-level=abc"}, "invalid value \"abc\" for flag -log-level: parse error"},
        {{"-log-level", "2.5"}, "invalid value \"2.5\" for flag -log-level: parse error"},
        {{"-log-level", "99999999999"}, "invalid value \"99999999999\" for flag -log-level: parse error"},
        {{"-log-level="}, "invalid value \"\" for flag -log-level: parse error"},
        {{"-log-level"}, "flag needs an argument: -log-level"},
        {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
        {{"---clean"}, "bad flag syntax: ---clean"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"clean"}, "unexpected argument: clean"},
        {{"-version", "extra"}, "unexpected argument: extra"},
        {{"--", "-clean"}, "unexpected argument: -clean"},
        {{"-"}, "unexpected argument: -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ParsedOptions p = parseOptions(c.args);
        EXPECT_TRUE(p.usage);
        EXPECT_EQ(p.message, c.message);
    }
}

// Options are listed in alphabetical order. Non-boolean flags show their value type after the
// name, and only -log-level's help ends with a default.
TEST(Options, UsageListsEveryOptionWithItsHelp) {
    EXPECT_EQ(usageText("./lumaport"),
              "Usage of ./lumaport:\n"
              "  -check\n"
              "    \tCheck environment only\n"
              "  -clean\n"
              "    \tClean temporary data and exit ServiceLiveMigrate mode\n"
              "  -log-file string\n"
              "    \tSet log file\n"
              "  -log-level int\n"
              "    \tSet log level(1: ERROR; 2: INFO; 3: DEBUG) (default 2)\n"
              "  -preflight\n"
              "    \tCheck everything a migration needs before it starts, and change nothing\n"
              "  -status\n"
              "    \tShow the state of the last run from this directory\n"
              "  -version\n"
              "    \tShow version\n");
}
