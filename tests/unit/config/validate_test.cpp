/*
 * Tests validation of user.json and client.json as held in gUserConfig and gClientConfig.
 * checkUserConfig and checkClientConfig return the first broken rule as an error. A member of the
 * wrong type instead throws a fault, which the start-up validators turn into a logged error, a
 * console message and exit code 1. Mount points are confirmed through findmnt commands answered
 * and recorded by FakeCommands. Each case builds a fresh fixture whose destructor resets run
 * state, so cases do not leak into each other.
 */
#include "config/validate.h"

#include <gtest/gtest.h>

#include "config/state.h"
#include "config/tree.h"
#include "inspect/system_facts.h"
#include "main/startup.h"
#include "main/state.h"
#include "support/capture.h"
#include "support/exit.h"
#include "support/fakes.h"
#include "support/files.h"

using namespace lumaport::config;
using namespace lumaport::testsupport;

namespace {

// The valid lengths: the cases below refuse an id of 35 bytes and a key of 31 bytes.
const std::string kSecretId36(36, 'i');
const std::string kSecretKey32(32, 'k');

// A user tree that passes every rule. Each case changes only the members it tests.
Tree validUser() {
    return Tree{{"SecretId", kSecretId36},
                {"SecretKey", kSecretKey32},
                {"Region", "ap-guangzhou"},
                {"InstanceId", "ins-abcd1234"}};
}

// Takes Trees so that cases can pass a fractional index or other values of any type.
Tree disk(Tree index, Tree size, Tree mountPoint) {
    return Tree{{"Index", index}, {"Size", size}, {"MountPoint", mountPoint}};
}

// Success gives an empty string, so cases can write "" as the expected error.
std::string errorText(const lumaport::Status& s) { return s ? s->text : ""; }

// The loaded trees and the mount points that findmnt knows.
struct ValidationFixture {
    FakeCommands commands;
    ValidationFixture() {
        // Only /data, /logs and /srv answer with their own path as findmnt's second output line,
        // which is what counts as mounted. Other paths, such as /home, are not set up.
        for (const char* mp : {"/data", "/logs", "/srv"}) {
            commands.on("findmnt -o TARGET '" + std::string(mp) + "' | sed -n '2p'", std::string(mp) + "\n");
        }
    }
    ~ValidationFixture() { lumaport::run::resetRunStateForTests(); }
};

}  // namespace

TEST(CheckUserConfig, RulesInOrderWithTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(Tree&)> change;
        const char* error;
    };
    // The first failing rule decides the message. A missing, null or empty key is reported before
    // any length, InstanceId before Region, and each disk's size and mount point before the index
    // sequence. Indexes must cover 1 to n exactly once in any order. The cases accept sizes 10 and
    // 16000 and refuse 9, 16001 and 100.5. Unknown members such as Formart are not checked at all.
    const Case cases[] = {
        {"valid", [](Tree&) {}, ""},
        {"first missing key wins", [](Tree& t) { t.erase("SecretId"), t.erase("Region"); },
         "Missing `SecretId` in user.json"},
        {"null key", [](Tree& t) { t["SecretKey"] = nullptr; }, "Missing `SecretKey` in user.json"},
        {"empty key before short id", [](Tree& t) { t["SecretId"] = "short", t["InstanceId"] = ""; },
         "Missing `InstanceId` or `InstanceId` is invalid in user.json"},
        {"id of 35 bytes", [](Tree& t) { t["SecretId"] = std::string(35, 'i'); }, "`SecretId` is invalid in user.json"},
        {"key of 31 bytes", [](Tree& t) { t["SecretKey"] = std::string(31, 'k'); },
         "`SecretKey` is invalid in user.json"},
        {"instance before region", [](Tree& t) { t["InstanceId"] = "ins-abcd123", t["Region"] = "ap"; },
         "`InstanceId` is invalid"},
        {"region", [](Tree& t) { t["Region"] = "Ap-south"; }, "`Region` is invalid"},
        {"no data disks", [](Tree& t) { t["DataDisks"] = nullptr; }, ""},
        {"empty data disks", [](Tree& t) { t["DataDisks"] = Tree::array(); }, ""},
        {"indexes in any order",
         [](Tree& t) {
             // Indexes 2 and 1 pass: order does not matter, only full coverage of 1 to n.
             t["DataDisks"] = {disk(2, 10, "/data"), disk(1, 16000, "/logs")};
         },
         ""},
        {"indexes with a gap",
         [](Tree& t) {
             t["DataDisks"] = {disk(1, 10, "/data"), disk(3, 10, "/logs")};
         },
         "`DataDisks.Index` is invalid"},
        {"index twice",
         [](Tree& t) {
             t["DataDisks"] = {disk(1, 10, "/data"), disk(1, 10, "/logs")};
         },
         "`DataDisks.Index` is invalid"},
        {"index 1.5", [](Tree& t) { t["DataDisks"] = {disk(1.5, 10, "/data")}; }, "`DataDisks.Index` is invalid"},
        {"index 21", [](Tree& t) { t["DataDisks"] = {disk(21, 10, "/data")}; }, "`DataDisks.Index` is invalid"},
        {"index 0", [](Tree& t) { t["DataDisks"] = {disk(0, 10, "/data")}; }, "`DataDisks.Index` is invalid"},
        {"size 9", [](Tree& t) { t["DataDisks"] = {disk(1, 9, "/data")}; }, "`DataDisks.Size` is invalid"},
        {"size 16001", [](Tree& t) { t["DataDisks"] = {disk(1, 16001, "/data")}; }, "`DataDisks.Size` is invalid"},
        {"size 100.5", [](Tree& t) { t["DataDisks"] = {disk(1, 100.5, "/data")}; }, "`DataDisks.Size` is invalid"},
        {"relative mount point", [](Tree& t) { t["DataDisks"] = {disk(1, 10, "data")}; },
         "`DataDisks.MountPoint` is invalid"},
        {"root mount point", [](Tree& t) { t["DataDisks"] = {disk(1, 10, "/")}; }, "`DataDisks.MountPoint` is invalid"},
        {"empty mount point", [](Tree& t) { t["DataDisks"] = {disk(1, 10, "")}; }, "`DataDisks.MountPoint` is invalid"},
        {"not mounted",
         [](Tree& t) {
             // /home is absolute, but the fake does not report it as mounted, so it is refused.
             t["DataDisks"] = {disk(1, 10, "/data"), disk(2, 10, "/home")};
         },
         "`DataDisks.MountPoint` is invalid"},
        {"per-disk rules before the index sequence",
         [](Tree& t) {
             // Index 5 would break the sequence, but disk 1's size of 9 is reported first.
             t["DataDisks"] = {disk(5, 10, "/data"), disk(1, 9, "/logs")};
         },
         "`DataDisks.Size` is invalid"},
        {"unchecked members", [](Tree& t) { t["Formart"] = 7, t["FileSystemType"] = Tree::array(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ValidationFixture f;
        Tree user = validUser();
        c.change(user);
        gUserConfig.replace(user);
        // isMountPoint is passed in and runs its findmnt command through the fake.
        EXPECT_EQ(errorText(checkUserConfig(lumaport::inspect::isMountPoint)), c.error);
    }
}

TEST(CheckUserConfig, InvalidMountPointsAreRefusedWithoutAskingTheSystem) {
    ValidationFixture f;
    Tree user = validUser();
    user["DataDisks"] = {disk(1, 10, "/srv"), disk(2, 10, "data")};
    gUserConfig.replace(user);
    EXPECT_EQ(errorText(checkUserConfig(lumaport::inspect::isMountPoint)), "`DataDisks.MountPoint` is invalid");
    // /srv is asked about, but the relative path data is refused without any call, so exactly one
    // command is recorded.
    EXPECT_EQ(f.commands.calls(), std::vector<std::string>{"findmnt -o TARGET '/srv' | sed -n '2p'"});
}

TEST(CheckClientConfig, RulesWithTheirMessages) {
    struct Case {
        const char* name;
        const char* json;
        const char* error;
    };
    // Modes 3 and 4 check the proxy, while mode 2 ignores a bad one. Port must be an integer from
    // 1 to 65535. The proxy is checked before Protocol, which may be absent, null or empty and is
    // otherwise accepted here at 30 and refused at 51.
    const Case cases[] = {
        {"mode 0 without proxy", R"({"Client": {"Net": {"Mode": 0}, "Rsync": {}}})", ""},
        {"mode 4 proxy", R"({"Client": {"Net": {"Mode": 4, "Proxy": {"Ip": "10.0.0.1", "Port": 3128}}, "Rsync": {}}})",
         ""},
        {"mapped address", R"({"Client": {"Net": {"Mode": 3, "Proxy": {"Ip": "::ffff:10.0.0.1", "Port": 65535}},
                                "Rsync": {}}})",
         ""},
        {"bad address", R"({"Client": {"Net": {"Mode": 3, "Proxy": {"Ip": "0.0.0.0", "Port": 80}}, "Rsync": {}}})",
         "`Client.Net.Proxy.Ip` or `Client.Net.Proxy.Port` is invalid"},
        {"port 0", R"({"Client": {"Net": {"Mode": 3, "Proxy": {"Ip": "10.0.0.1", "Port": 0}}, "Rsync": {}}})",
         "`Client.Net.Proxy.Ip` or `Client.Net.Proxy.Port` is invalid"},
        {"port 65536", R"({"Client": {"Net": {"Mode": 3, "Proxy": {"Ip": "10.0.0.1", "Port": 65536}}, "Rsync": {}}})",
         "`Client.Net.Proxy.Ip` or `Client.Net.Proxy.Port` is invalid"},
        {"port 80.5", R"({"Client": {"Net": {"Mode": 4, "Proxy": {"Ip": "10.0.0.1", "Port": 80.5}}, "Rsync": {}}})",
         "`Client.Net.Proxy.Ip` or `Client.Net.Proxy.Port` is invalid"},
        {"proxy ignored in mode 2", R"({"Client": {"Net": {"Mode": 2, "Proxy": {"Ip": "bad"}}, "Rsync": {}}})", ""},
        {"protocol absent", R"({"Client": {"Net": {"Mode": 1}, "Rsync": {"Protocol": null}}})", ""},
        {"verify on", R"({"Client": {"Net": {"Mode": 0}, "Rsync": {"Verify": true}}})", ""},
        {"metrics folder", R"({"Client": {"Net": {"Mode": 0}, "Rsync": {}, "Extra": {"MetricsDir": "/var/lib/m"}}})",
         ""},
        {"protocol empty", R"({"Client": {"Net": {"Mode": 1}, "Rsync": {"Protocol": ""}}})", ""},
        {"protocol 30", R"({"Client": {"Net": {"Mode": 1}, "Rsync": {"Protocol": "30"}}})", ""},
        {"protocol 51", R"({"Client": {"Net": {"Mode": 1}, "Rsync": {"Protocol": "51"}}})",
         "`Client.Rsync.Protocol` is invalid"},
        {"proxy before protocol",
         R"({"Client": {"Net": {"Mode": 3, "Proxy": {"Ip": "224.0.0.1", "Port": 1}}, "Rsync": {"Protocol": "0"}}})",
         "`Client.Net.Proxy.Ip` or `Client.Net.Proxy.Port` is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ValidationFixture f;
        gClientConfig.replace(Tree::parse(c.json));
        EXPECT_EQ(errorText(checkClientConfig()), c.error);
    }
}

// The handler is start-up's: validation itself throws the fault.
TEST(ConfigValidation, WrongTypesEndTheRunThroughTheFaultHandler) {
    struct Case {
        bool user;
        const char* json;
        const char* logged;
    };
    const Case cases[] = {
        {true, R"({"SecretId": 5})", "`SecretId` is number, not string"},
        {true, R"({"DataDisks": {}})", "`DataDisks` is object, not array"},
        {true, R"({"DataDisks": ["disk"]})", "`DataDisks.0` is string, not object"},
        {true, R"({"DataDisks": [{"Index": "1", "Size": 10, "MountPoint": "/data"}]})",
         "`Index` is string, not number"},
        {true, R"({"DataDisks": [{"Index": 1, "Size": 10}]})", "`MountPoint` is nil, not string"},
        {false, R"({"Client": {"Net": {"Mode": "0"}, "Rsync": {}}})", "`Client.Net.Mode` is string, not number"},
        {false, R"({"Client": {"Net": {"Mode": 3}, "Rsync": {}}})", "`Client.Net.Proxy` is nil, not object"},
        {false, R"({"Client": {"Net": {"Mode": 4, "Proxy": {"Ip": "10.0.0.1", "Port": "80"}}, "Rsync": {}}})",
         "`Client.Net.Proxy.Port` is string, not number"},
        {false, R"({"Client": {"Net": {"Mode": 0}, "Rsync": {"Protocol": 30}}})",
         "`Client.Rsync.Protocol` is number, not string"},
        {false, R"({"Client": {"Net": {"Mode": 0}, "Rsync": {"Verify": "true"}}})",
         "`Client.Rsync.Verify` is string, not bool"},
        {false, R"({"Client": {"Net": {"Mode": 0}}})", "`Client.Rsync` is nil, not object"},
        {false, R"({"Client": {"Net": {"Mode": 0}, "Rsync": {}, "Extra": {"MetricsDir": 5}}})",
         "`Client.Extra.MetricsDir` is number, not string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        ValidationFixture f;
        ConsoleCapture console;
        LogCapture log;
        ExitHook exitHook;
        // The file name is used both in the console message and in the log line.
        const char* file = c.user ? "user.json" : "client.json";
        Tree tree = Tree::parse(c.json);
        if (c.user) {
            Tree user = validUser();
            // update merges the case's members into a valid user tree, so only the member under
            // test has the wrong type.
            user.update(tree);
            gUserConfig.replace(user);
        } else {
            gClientConfig.replace(tree);
        }
        // The exit hook throws Exited instead of ending the process. A normal return from the
        // validator counts as a failure.
        try {
            (c.user ? lumaport::run::validateUserConfig : lumaport::run::validateClientConfig)();
            ADD_FAILURE() << "the check returned";
        } catch (const Exited& e) {
            EXPECT_EQ(e.code, 1);
        }
        // The console gets only the short message, while the log carries the fault text. Per-disk
        // faults name just the member, e.g. Index, without a DataDisks prefix.
        EXPECT_EQ(console.text(), "Check " + std::string(file) + " failed.\nExit.\n");
        EXPECT_EQ(log.text(), "[ERROR] Check " + std::string(file) + " failed: " + c.logged + "\n");
    }
}

TEST(ConfigPredicates, InstanceIdRegionProtocolAndProxyAddress) {
    struct Case {
        bool (*check)(const std::string&);
        const char* value;
        bool accepted;
    };
    const Case cases[] = {
        {checkInstanceId, "ins-abcd1234", true},
        {checkInstanceId, "ins-ABCD0000", true},
        {checkInstanceId, "ins-abcd123", false},
        {checkInstanceId, "ins-abcd12345", false},
        {checkInstanceId, "INS-abcd1234", false},
        {checkInstanceId, "ins-abcd-234", false},
        {checkInstanceId, "ins-abcd1234\n", false},
        {checkRegion, "ap-x1z", true},
        {checkRegion, "abc", true},
        {checkRegion, "ap", false},
        {checkRegion, "Ap-south", false},
        {checkRegion, "ap-south-1", false},
        {checkRegion, "ap\nz", false},
        {checkProtocol, "30", true},
        {checkProtocol, "+30", true},
        {checkProtocol, "1", true},
        {checkProtocol, "50", true},
        {checkProtocol, "0", false},
        {checkProtocol, "51", false},
        {checkProtocol, "abc", false},
        {checkProtocol, " 30", false},
        {checkProtocol, "30 ", false},
        {checkProtocol, "-30", false},
        {checkProtocol, "+", false},
        {checkProtocol, "99999999999999999999", false},
        {checkProxyIp, "10.0.0.1", true},
        {checkProxyIp, "::ffff:10.0.0.1", true},
        {checkProxyIp, "223.255.255.255", true},
        {checkProxyIp, "240.0.0.1", true},
        {checkProxyIp, "0.0.0.0", false},
        {checkProxyIp, "224.0.0.1", false},
        {checkProxyIp, "239.255.255.255", false},
        {checkProxyIp, "fe80::1", false},
        {checkProxyIp, "proxy.local", false},
        {checkProxyIp, "10.0.0.256", false},
        {checkProxyIp, "::ffff:224.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.check(c.value), c.accepted);
    }
}
