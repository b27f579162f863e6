/*
 * Tests reading the user and client configuration files, decoding response bodies, and writing
 * files back. Each test runs in a fresh temporary working directory that holds the log, with a
 * fixed log time, so every failure can be compared with an exact line built by errorLine. takeLog
 * returns only the text logged since its last call, which lets a loop check each case's log on its
 * own. Reads must give an object with every number a float, refuse irregular, linked or oversized
 * files, and keep secrets out of parse errors. Writes must produce sorted, tab-indented text with
 * mode 0600, and must replace a planted link instead of following it.
 */
#include "config/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/json_encode.h"
#include "config/state.h"
#include "logging/log.h"
#include "support/files.h"

using lumaport::testsupport::TempDir;
using namespace lumaport::config;
namespace logging = lumaport::logging;

namespace {

// Each test runs in a fresh working directory with the log open in it.
class ConfigFiles : public ::testing::Test {
protected:
    // The fixed time makes timeStamp predictable, so errorLine can build the exact expected line.
    // The log must be open before any read that logs.
    void SetUp() override {
        logging::setFixedTime(lumaport::testsupport::kFixedTime);
        logging::gLogLevel = 2;
        ASSERT_FALSE(logging::openLog(dir_.file("log")));
    }
    // Undoes the process-wide log and time settings so later tests see neither of them.
    void TearDown() override {
        logging::closeLog();
        logging::setFixedTime(std::nullopt);
    }

    // The log's text since the last call.
    std::string takeLog() {
        // logSeen_ is a byte offset into the whole log. For example, after a first line of 40
        // bytes, the next call returns the text from byte 40 on.
        const std::string all = dir_.read("log");
        std::string fresh = all.substr(logSeen_);
        logSeen_ = all.size();
        return fresh;
    }
    // The result ends with a newline, so it compares equal to one complete logged line.
    static std::string errorLine(const std::string& text) { return logging::timeStamp() + "][ERROR] " + text + "\n"; }

    mode_t modeOf(const std::string& name) {
        struct stat st {};
        EXPECT_EQ(::stat(dir_.file(name).c_str(), &st), 0);
        // Masking keeps only the permission and special bits, so the file-type bits do not spoil
        // comparisons such as 0600.
        return st.st_mode & 07777;
    }

    // Enter::yes makes this directory the working directory, which is why the tests use bare names
    // such as client.json.
    TempDir dir_{TempDir::Enter::yes};
    std::size_t logSeen_ = 0;
};

// Unsorted keys, a float written as 3.0, markup characters, an unknown member and an empty object
// must all survive a read and a write.
const char* kUserWritten = R"({"Migrate": {"Progress": 3.0, "Stage": "<stage>"},
  "Client": {"Rsync": {"Count": 2, "Ratio": 0.25}, "Unknown": [1, "a & b", {}], "Empty": {}}})";

const char* kProgramWritten =
    "{\n"
    "\t\"Client\": {\n"
    "\t\t\"Empty\": {},\n"
    "\t\t\"Rsync\": {\n"
    "\t\t\t\"Count\": 2,\n"
    "\t\t\t\"Ratio\": 0.25\n"
    "\t\t},\n"
    "\t\t\"Unknown\": [\n"
    "\t\t\t1,\n"
    "\t\t\t\"a \\u0026 b\",\n"
    "\t\t\t{}\n"
    "\t\t]\n"
    "\t},\n"
    "\t\"Migrate\": {\n"
    "\t\t\"Progress\": 3,\n"
    "\t\t\"Stage\": \"\\u003cstage\\u003e\"\n"
    "\t}\n"
    "}";

}  // namespace

TEST_F(ConfigFiles, ReadsOneObjectWithEveryNumberAFloat) {
    // 18446744073709551615 cannot be held exactly by a double, so the float form encodes as
    // 18446744073709552000.
    dir_.write("client.json", R"({"a": 3, "b": [1, 2.5], "a2": {"c": 18446744073709551615}})");
    const auto r = readClientConfig();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value["a"].is_number_float());
    EXPECT_TRUE(r.value["b"][0].is_number_float());
    EXPECT_TRUE(r.value["a2"]["c"].is_number_float());
    EXPECT_EQ(encodeCompact(r.value), R"({"a":3,"a2":{"c":18446744073709552000},"b":[1,2.5]})");
    EXPECT_EQ(takeLog(), "");
}

// The parser quotes the text it stopped in, and that text can span a secret
// and the values after it; the error keeps the position and the reason only,
// for the configuration files and for the replies of the cloud and the
// worker alike.
TEST_F(ConfigFiles, AParseErrorNeverQuotesASecret) {
    // Reply bodies are decoded from a file written the same way, so one loop covers decode and
    // both file readers.
    const auto decodeReply = [this] { return decode(dir_.read("reply")); };
    struct Secret {
        std::function<lumaport::Result<Tree>()> read;
        const char* file;
        const char* open;    // the document up to the secret's value
        const char* close;   // what closes the document after it
        std::string logged;  // the log line's text before the error
        // The log line ends with a period by default. The decode entries pass an empty end because
        // decode logs without one.
        const char* end = ".";
    };
    const Secret secrets[] = {
        {readUserConfig, "user.json", R"({"AccessKey": "id", "SecretKey": )", "}", "Unmarshal user.json failed: "},
        {readClientConfig, "client.json", R"({"Client": {"Rsync": {"Password": )", "}}}",
         "Unmarshal client.json failed: "},
        {readClientConfig, "client.json", R"({"Client": {"Net": {"Proxy": {"User": "u", "Password": )", "}}}}",
         "Unmarshal client.json failed: "},
        {decodeReply, "reply", R"({"Response": {"Password": )", "}}", "Decode response failed: ", ""},
        {decodeReply, "reply", R"({"Status": "SUCCESS", "Password": )", "}", "Decode response failed: ", ""},
    };
    struct Fault {
        const char* value;  // the secret's value and what spoils the document
        const char* reason;
    };
    // Each value starts the secret and then breaks the document with an unclosed string, a raw tab
    // or line feed, a stray literal after the value, or a byte that is not valid UTF-8. The parser
    // therefore stops inside or just after the secret.
    const Fault faults[] = {
        {R"("TOPSECRETvalue)", "invalid string: missing closing quote"},
        {"\"TOPSECRET\tvalue\"", "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
        {"\"TOPSECRET\nvalue\"", "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
        {R"("TOPSECRETvalue", x)", "invalid literal"},
        {R"("TOPSECRETvalue" tru)", "invalid literal"},
        {R"("TOPSECRETvalue", "k": nul)", "invalid literal"},
        {"\"TOPSECRET\x9bvalue\"", "invalid string: ill-formed UTF-8 byte"},
    };
    for (const auto& secret : secrets) {
        for (const auto& fault : faults) {
            // For example, the first reader with the fourth fault gives {"AccessKey": "id",
            // "SecretKey": "TOPSECRETvalue", x}.
            const std::string text = std::string(secret.open) + fault.value + secret.close;
            SCOPED_TRACE(text);
            dir_.write(secret.file, text);
            const auto r = secret.read();
            ASSERT_FALSE(r.ok());
            // Neither the secret nor the raw bad byte may appear, but the position and the reason
            // must, so the message stays useful.
            EXPECT_EQ(r.err->text.find("SECRET"), std::string::npos) << r.err->text;
            EXPECT_EQ(r.err->text.find('\x9b'), std::string::npos) << r.err->text;
            EXPECT_NE(r.err->text.find("parse error at line "), std::string::npos) << r.err->text;
            EXPECT_NE(r.err->text.find(fault.reason), std::string::npos) << r.err->text;
            const std::string logged = takeLog();
            EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
            // The log line must be exactly the prefix, the error text and the end, which also
            // proves the secret never reaches the log.
            EXPECT_EQ(logged, errorLine(secret.logged + r.err->text + secret.end));
        }
    }
}

// Both files are planted by the user and client.json is written back: a
// FIFO or a device would hang the read or never end it, and a link would
// have the write-back go elsewhere.
TEST_F(ConfigFiles, ReadsOnlyARegularFileOfBoundedSize) {
    const std::string path = dir_.file("client.json");
    struct Case {
        const char* name;
        // A plant that cannot be set up here returns false, and the loop skips its case.
        std::function<bool()> plant;  // false: cannot be made here
        std::string error;
    };
    const Case cases[] = {
        {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, "client.json is not a regular file"},
        // Where devices can be made and opened (not on a nodev mount).
        {"an endless device",
         [&] {
             // Making a character device can fail without privilege, and opening it fails on a
             // nodev mount. Either way the case returns false and is skipped.
             const int fd = ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0
                                ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
                                : -1;
             return fd >= 0 && ::close(fd) == 0;
         },
         "client.json is not a regular file"},
        {"a directory", [&] { return std::filesystem::create_directory(path); }, "client.json is not a regular file"},
        {"a link to a good file",
         [&] {
             dir_.write("elsewhere.json", "{}");
             // The target holds a valid {}, so the refusal can only come from the link itself.
             std::filesystem::create_symlink("elsewhere.json", path);
             return true;
         },
         "client.json is a symbolic link"},
        {"a file over 1 MiB",
         [&] {
             // Two bytes plus 1 MiB of spaces make 1048578 bytes, two over the limit.
             dir_.write("client.json", "{}" + std::string(1 << 20, ' '));
             return true;
         },
         "client.json is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all also clears a directory or device left by the previous case.
        std::filesystem::remove_all(path);
        if (!c.plant()) {
            continue;
        }
        const auto r = readClientConfig();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.err->text, c.error);
        EXPECT_EQ(takeLog(), errorLine("Open client.json failed: " + c.error + "."));
    }
    std::filesystem::remove_all(path);
    // Two bytes plus 1048574 spaces are exactly 1048576 bytes, so a file of exactly 1 MiB is still
    // accepted.
    dir_.write("client.json", "{}" + std::string((1 << 20) - 2, ' '));
    EXPECT_TRUE(readClientConfig().ok());
}

TEST_F(ConfigFiles, ReadingGivesAnObjectOrLogsWhyNot) {
    struct Case {
        std::function<lumaport::Result<Tree>()> read;
        const char* file;
        const char* content;  // nullptr: no file
        const char* tree;     // compact form, or nullptr on failure
        const char* error;
        const char* logged;
    };
    // A null document reads as an empty object, and a repeated key keeps its last value. Every
    // other case fails, and its log line adds a prefix that says whether opening or unmarshalling
    // failed.
    const Case cases[] = {
        {readClientConfig, "client.json", "null", "{}", nullptr, nullptr},
        {readClientConfig, "client.json", R"({"a": 1, "b": 0, "a": 2})", R"({"a":2,"b":0})", nullptr, nullptr},
        {readClientConfig, "client.json", "[1]", nullptr, "json: cannot read array as an object",
         "Unmarshal client.json failed: json: cannot read array as an object."},
        {readUserConfig, "user.json", "\"text\"", nullptr, "json: cannot read string as an object",
         "Unmarshal user.json failed: json: cannot read string as an object."},
        {readClientConfig, "client.json", R"({"a": 1e400})", nullptr, "number overflow parsing '1e400'",
         "Unmarshal client.json failed: number overflow parsing '1e400'."},
        {readUserConfig, "user.json", R"({"a": 1} x)", nullptr,
         "parse error at line 1, column 10: syntax error while parsing value - invalid literal",
         "Unmarshal user.json failed: parse error at line 1, column 10: syntax error while parsing value - "
         "invalid literal."},
        {readUserConfig, "user.json", nullptr, nullptr, "open user.json: No such file or directory",
         "Open user.json failed: open user.json: No such file or directory."},
        {readClientConfig, "client.json", nullptr, nullptr, "open client.json: No such file or directory",
         "Open client.json failed: open client.json: No such file or directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        // Removes the previous case's file so that a nullptr content really means no file.
        std::filesystem::remove(dir_.file(c.file));
        if (c.content != nullptr) {
            dir_.write(c.file, c.content);
        }
        const auto r = c.read();
        if (c.tree != nullptr) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(encodeCompact(r.value), c.tree);
            EXPECT_EQ(takeLog(), "");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.err->text, c.error);
            EXPECT_EQ(takeLog(), errorLine(c.logged));
        }
    }
}

TEST_F(ConfigFiles, DecodeLogsABodyThatIsNoObject) {
    const auto r = decode("[]");
    ASSERT_FALSE(r.ok());
    // decode logs without the final period that the file readers add.
    EXPECT_EQ(takeLog(), errorLine("Decode response failed: json: cannot read array as an object"));

    // A hostile body must not exhaust the stack.
    const std::string deep = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // 100000 nested arrays must come back as a depth error, not a value.
    const auto d = decode(deep);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.err->text, "json: nesting deeper than 512 levels");

    const auto ok = decode(R"({"Response": {"RequestId": "r1"}})");
    ASSERT_TRUE(ok.ok());
    // getString follows a dotted path into the decoded object.
    EXPECT_EQ(getString(ok.value, "Response.RequestId"), "r1");
}

TEST_F(ConfigFiles, WrittenClientConfigIsExactAndReadsBackTheSame) {
    dir_.write("client.json", kUserWritten);
    ::chmod(dir_.file("client.json").c_str(), 0644);
    const auto first = readClientConfig();
    ASSERT_TRUE(first.ok());

    // A strict umask must not change the mode the file gets.
    const mode_t saved = ::umask(0277);
    writeClientConfig(first.value);
    ::umask(saved);

    EXPECT_EQ(dir_.read("client.json"), kProgramWritten);
    EXPECT_EQ(modeOf("client.json"), 0600u);
    const auto second = readClientConfig();
    ASSERT_TRUE(second.ok());
    // The written form reads back to an equal tree, so the round trip loses nothing.
    EXPECT_EQ(second.value, first.value);
    // No temporary file named .client.json.tmp may be left behind after the write.
    EXPECT_FALSE(std::filesystem::exists(dir_.file(".client.json.tmp")));
    EXPECT_EQ(takeLog(), "");
}

TEST_F(ConfigFiles, MissingClientConfigIsNotCreated) {
    // writeClientConfig only rewrites an existing file. With none, it logs the open failure and
    // creates nothing.
    writeClientConfig(Tree::parse(R"({"Client": {}})"));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("client.json")));
    EXPECT_EQ(takeLog(), errorLine("Open client.json failed: open client.json: No such file or directory."));
}

// A link put in the place of client.json during a run is replaced by the
// new file: what it points to is never written.
TEST_F(ConfigFiles, ALinkInPlaceOfClientConfigIsReplacedNotFollowed) {
    dir_.write("victim", "untouched");
    // The link is absolute, so following it would write into victim.
    std::filesystem::create_symlink(dir_.file("victim"), dir_.file("client.json"));
    writeClientConfig(Tree::parse(R"({"a": 1})"));
    EXPECT_EQ(dir_.read("victim"), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(dir_.file("client.json")));
    EXPECT_EQ(dir_.read("client.json"), "{\n\t\"a\": 1\n}");
    EXPECT_EQ(modeOf("client.json"), 0600u);
    EXPECT_EQ(takeLog(), "");
}

TEST_F(ConfigFiles, SaveWritesTheProcessWideTree) {
    dir_.write("client.json", "{}");
    // gClientConfig is the process-wide tree that saveClientConfig writes. It is reset afterwards
    // so other tests do not inherit this content.
    gClientConfig.replace(Tree::parse(R"({"Migrate": {"Result": "succ"}})"));
    saveClientConfig();
    gClientConfig.replace(Tree::object());
    EXPECT_EQ(dir_.read("client.json"), "{\n\t\"Migrate\": {\n\t\t\"Result\": \"succ\"\n\t}\n}");
}

TEST_F(ConfigFiles, WriteFileReplacesTheWholeContent) {
    writeFile("pwd.txt", "secret", 0600);
    EXPECT_EQ(dir_.read("pwd.txt"), "secret");
    EXPECT_EQ(modeOf("pwd.txt"), 0600u);

    dir_.write("test.config", "0123456789");
    // The shorter content must not leave the old tail, so the file holds X and not X123456789.
    writeFile("test.config", "X", 0755);
    EXPECT_EQ(dir_.read("test.config"), "X");

    // Whatever was planted under the name, a link or a hard link to another
    // file, is replaced and the other file is left as it was.
    dir_.write("victim", "untouched", 0600);
    // Both a symbolic link and a hard link are tried. A hard link shares victim's inode, so
    // writing in place would change victim's content and mode.
    for (const auto& link : {std::function<void()>([&] {
                                 std::filesystem::create_symlink(dir_.file("victim"), dir_.file("test.config"));
                             }),
                             std::function<void()>([&] {
                                 std::filesystem::create_hard_link(dir_.file("victim"), dir_.file("test.config"));
                             })}) {
        std::filesystem::remove(dir_.file("test.config"));
        link();
        writeFile("test.config", "X", 0755);
        EXPECT_EQ(dir_.read("victim"), "untouched");
        EXPECT_EQ(modeOf("victim"), 0600u);
        EXPECT_FALSE(std::filesystem::is_symlink(dir_.file("test.config")));
        EXPECT_EQ(dir_.read("test.config"), "X");
    }

    // A missing parent directory is not created. The failure is logged with the path in brackets.
    writeFile("missing/dir.txt", "1", 0600);
    EXPECT_EQ(takeLog(),
              errorLine("Write file[missing/dir.txt] failed: open missing/dir.txt: No such file or directory."));
}
