/*
 * Runs the cloud API client against a simulator child process over real sockets and checks both
 * the replies and what actually reached the simulator. SetUp starts one simulator on a free port,
 * installs the test CA as the trust store, and points the client's relay setting at the
 * simulator's relay port. TearDown resets all three globals so nothing leaks into later tests.
 * Tests read the simulator's JSON-lines record file to inspect each request (listener, parameters
 * in order, signature verdict), and rewrite its control file between calls to inject faults or
 * instance states. Two tests bind port 443 and so need root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "base/fault.h"
#include "cloudapi/cloud_api.h"
#include "cloudapi/state.h"
#include "config/files.h"
#include "config/state.h"
#include "config/tree.h"
#include "support/capture.h"
#include "support/prerequisite.h"
#include "support/servers.h"
#include "support/version.h"
#include "transport/http.h"
#include "transport/trust_store.h"

namespace lumaport::cloudapi {
namespace {

using testsupport::LogCapture;
using testsupport::SimProcess;
using testsupport::TempDir;

// The simulator gets these same credentials through --secret-id and --secret-key, so it verifies a
// signature only when the client signs with this key.
const char* kSecretId = "AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLEID";
const char* kSecretKey = "sk-test-0123456789abcdef0123456789ab";

class CloudApiLive : public ::testing::Test {
protected:
    // The order matters: the relay port is known only once the simulator is up, and the config
    // must name that port before any call.
    void SetUp() override {
        // Port "0" lets the simulator pick a free port, which port("relay_port") later reports.
        sim_ = start("127.0.0.1", "0");
        transport::setTrustStoreForTest(testsupport::testCerts().file("ca.pem"));
        const std::string relay = "127.0.0.1:" + std::to_string(sim_->port("relay_port"));
        config::gClientConfig.replace(config::Tree::parse(R"({"Client":{"Api":{"ProxyApiSvr":")" + relay + R"("}}})"));
    }
    // Clears the trust store, the host-name overrides that publicAddress installs, and the client
    // config.
    void TearDown() override {
        transport::setTrustStoreForTest(std::nullopt);
        transport::setHostAddressesForTest({});
        config::gClientConfig.replace(config::Tree::object());
    }

    // Tests check the simulator's instance values in replies (Ip, LanIp, a DataDisks count of 2).
    // The ready-file name includes the address and port, so a second simulator started in the same
    // test waits on its own file.
    std::unique_ptr<SimProcess> start(const std::string& address, const std::string& port) {
        const auto& certs = testsupport::testCerts();
        return std::make_unique<SimProcess>("cloud_api.py",
                                            std::vector<std::string>{"--listen",     address,
                                                                     "--port",       port,
                                                                     "--cert",       certs.file("server.pem"),
                                                                     "--key",        certs.file("server.key"),
                                                                     "--secret-id",  kSecretId,
                                                                     "--secret-key", kSecretKey,
                                                                     "--instance",   "ins-abcdefgh",
                                                                     "--ip",         "127.0.0.2",
                                                                     "--lan-ip",     "127.0.0.3",
                                                                     "--data-disks", "2",
                                                                     "--record",     records(),
                                                                     "--control",    control()},
                                            dir_.file("ready-" + address + "-" + port));
    }

    // The public endpoint names no port: a simulator on 443 of a loopback
    // address of its own, which the public name is pointed at (root only).
    std::string publicAddress() {
        // Each octet is pick() % 250 + 1, so it stays in 1..250 (a raw 251 gives 2). A random
        // address makes repeated runs unlikely to land on the same address.
        std::mt19937 pick(std::random_device{}());
        const std::string address =
            "127.77." + std::to_string(pick() % 250 + 1) + "." + std::to_string(pick() % 250 + 1);
        // Makes the client resolve the public host name to this loopback address, so the direct
        // path reaches a simulator started there.
        transport::setHostAddressesForTest({{"instance.nimboraapi.com", address}});
        return address;
    }

    static config::StrMap credentials() {
        return {{"SecretId", kSecretId},
                {"SecretKey", kSecretKey},
                {"Region", "ap-guangzhou"},
                {"InstanceId", "ins-abcdefgh"}};
    }
    // DescribeInstances names the instance as the indexed InstanceIds.0 rather than InstanceId, so
    // the key is swapped.
    static config::StrMap describeArgs() {
        config::StrMap args = credentials();
        args.erase("InstanceId");
        args["InstanceIds.0"] = "ins-abcdefgh";
        return args;
    }

    // Every request the simulator receives is appended to this file, so readRecords(...).back() is
    // the latest one.
    std::string records() const { return dir_.file("api.jsonl"); }
    std::string control() const { return dir_.file("control.json"); }

    TempDir dir_;
    LogCapture log_;
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(CloudApiLive, DirectRequestGoesOverHttpsSignedForThePublicHost) {
    if (::geteuid() != 0) {
        LUMAPORT_MISSING_PREREQUISITE("listening on port 443 needs root");
    }
    // An empty relay setting selects the direct HTTPS path to the public host instead of the
    // fixture's relay.
    config::gClientConfig.replace(config::Tree::parse(R"({"Client":{"Api":{"ProxyApiSvr":""}}})"));
    // `sim` must outlive the call. It writes to the same record file, so back() below is this
    // request.
    auto sim = start(publicAddress(), "443");
    config::StrMap args = describeArgs();
    const auto reply = apiDescribeInstances(args);
    ASSERT_TRUE(reply.ok()) << reply.err->text;
    EXPECT_EQ(reply.value["Response"]["InstanceSet"][0]["InstanceId"], "ins-abcdefgh");
    const auto recorded = testsupport::readRecords(records()).back();
    EXPECT_EQ(recorded["listener"], "https");
    EXPECT_TRUE(recorded["signature_ok"].get<bool>());
    // The direct path adds no Domain key to the caller's map, unlike the relay path (see the next
    // test).
    EXPECT_EQ(args.count("Domain"), 0u);
}

TEST_F(CloudApiLive, RelayRequestIsVerifiedByThePeerAndCarriesNoSecretOrDomain) {
    config::StrMap args = describeArgs();
    const auto before = std::chrono::system_clock::now();
    const auto first = apiDescribeInstances(args);
    ASSERT_TRUE(first.ok()) << first.err->text;
    EXPECT_EQ(first.value["Response"]["InstanceSet"][0]["InstanceState"], "RUNNING");
    EXPECT_EQ(first.value["Response"]["InstanceSet"][0]["DataDisks"].size(), 2u);
    // A second call on a fresh copy gives a second record, so the two nonces can be compared.
    config::StrMap again = args;
    ASSERT_TRUE(apiDescribeInstances(again).ok());

    const auto recorded = testsupport::readRecords(records());
    // Exactly one record per call: nothing else reached the simulator.
    ASSERT_EQ(recorded.size(), 2u);
    std::vector<std::string> names;
    for (const auto& pair : recorded[0]["params"]) {
        names.push_back(pair[0]);
    }
    // Parameters arrive sorted by key, with Signature appended last and SecretKey never sent.
    EXPECT_EQ(names, (std::vector<std::string>{"Action", "InstanceIds.0", "Nonce", "Region", "SecretId",
                                               "SignatureMethod", "Timestamp", "Version", "Signature"}));
    EXPECT_EQ(recorded[0]["listener"], "relay");
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(recorded[0]["path"].get<std::string>().rfind("/?Action=DescribeInstances&InstanceIds.0=ins-abcdefgh&", 0),
              0u);
    EXPECT_TRUE(recorded[0]["signature_ok"].get<bool>());
    EXPECT_EQ(recorded[0]["query"].get<std::string>().find(kSecretKey), std::string::npos);
    // Index 6 is Timestamp in the order checked above, and index 2 is Nonce.
    const auto stamp = std::stoll(recorded[0]["params"][6][1].get<std::string>());
    EXPECT_NEAR(stamp, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 5);
    EXPECT_NE(recorded[0]["params"][2][1], recorded[1]["params"][2][1]);
    // The relay path writes the relay address into the caller's map under Domain.
    EXPECT_EQ(args["Domain"], "127.0.0.1:" + std::to_string(sim_->port("relay_port")));
}

TEST_F(CloudApiLive, WrongSecretKeyIsRefusedByThePeer) {
    config::StrMap args = describeArgs();
    args["SecretKey"] = "another-key-0123456789abcdef012345";
    const auto reply = apiDescribeInstances(args);
    const std::string line =
        "Check CloudAPI[DescribeInstances] response failed: The provided credentials could not be validated.";
    // The simulator's own message comes back prefixed with the action, and the same text is logged
    // at ERROR.
    EXPECT_EQ(reply.err, Error{line});
    EXPECT_EQ(log_.bareLines().back(), "[ERROR] " + line);
}

TEST_F(CloudApiLive, MigrationModeRoundTripAndLeavingRules) {
    config::StrMap live = credentials();
    // OsType holds a space on purpose: the check below expects the sent value to have a dash
    // instead.
    live["ClientVersion"] = testsupport::kVersion;
    live["SysInfo.OsType"] = "CentOS Linux";
    live["SysInfo.OsVersion"] = "7.9";
    const auto entered = apiLiveMigrateInstance(live);
    ASSERT_TRUE(entered.ok()) << entered.err->text;
    EXPECT_EQ(entered.value["Response"]["Ip"], "127.0.0.2");
    EXPECT_EQ(entered.value["Response"]["LanIp"], "127.0.0.3");
    EXPECT_FALSE(entered.value["Response"]["Password"].get<std::string>().empty());
    const auto sent = testsupport::readRecords(records()).back()["params"];
    EXPECT_NE(std::find(sent.begin(), sent.end(), nlohmann::json{"SysInfo.OsType", "CentOS-Linux"}), sent.end());

    // Loads the shared gAPIConfig that apiExitLiveMigrateInstance reads.
    replaceAPIConfig(credentials());
    setAPIConfigValue("MigrateResult", "succ");
    // A failure clean-up in another task may copy the map meanwhile.
    std::atomic<bool> done{false};
    // Copies gAPIConfig in a loop while the exit call updates it, so the two run at the same time;
    // the join comes before any check of the map.
    std::thread reader([&done] {
        while (!done) {
            copyAPIConfig();
        }
    });
    EXPECT_TRUE(apiExitLiveMigrateInstance(gAPIConfig).ok());
    done = true;
    reader.join();
    // The exit call records its Action in the shared map.
    EXPECT_EQ(copyAPIConfig()["Action"], "ExitLiveMigrateInstance");
    // Already out of migration mode: nothing left to leave, so success.
    const auto again = apiExitLiveMigrateInstance(gAPIConfig);
    EXPECT_TRUE(again.ok());
    // Once the instance is out of migration mode, the simulator answers with this error code. The
    // exit call treats it as success and returns the reply as is.
    EXPECT_EQ(again.value["Response"]["Error"]["Code"], "UnsupportedOperation.InstanceState");

    // With the instance still entering migration mode, the same code is a failure, and the
    // response is logged at INFO (two spaces after the tag) rather than ERROR.
    testsupport::replaceText(control(), R"({"states":{"ins-abcdefgh":"ENTER_SERVICE_LIVE_MIGRATE"}})");
    EXPECT_EQ(apiExitLiveMigrateInstance(gAPIConfig).err, Error{"entering migration mode"});
    EXPECT_EQ(log_.bareLines().back().rfind("[INFO]  Response: ", 0), 0u);

    config::StrMap describe = describeArgs();
    // The fault applies only to DescribeInstances, which treats this code as an ordinary failure.
    testsupport::replaceText(
        control(), R"({"faults":[{"action":"DescribeInstances","kind":"error",)"
                   R"("code":"UnsupportedOperation.InstanceState","message":"in ENTER_SERVICE_LIVE_MIGRATE"}]})");
    EXPECT_EQ(apiDescribeInstances(describe).err,
              Error{"Check CloudAPI[DescribeInstances] response failed: in ENTER_SERVICE_LIVE_MIGRATE"});
    // Empties the shared map so later tests start clean.
    replaceAPIConfig({});
}

TEST_F(CloudApiLive, ReplyEnvelopeRules) {
    struct Case {
        const char* fault;
        const char* error;
        const char* logLine;
    };
    // An error envelope fails whether its HTTP status is 200 or 400. A 500 uses its message. A
    // dropped connection gives the transport error, logged with "Call" instead of "Check".
    const Case cases[] = {
        {R"("kind":"error","status":200,"code":"ResourceNotFound","message":"gone")",
         "Check CloudAPI[DescribeInstances] response failed: gone",
         "[ERROR] Check CloudAPI[DescribeInstances] response failed: gone"},
        {R"("kind":"error","status":400,"code":"InvalidParameter","message":"bad")",
         "Check CloudAPI[DescribeInstances] response failed: bad",
         "[ERROR] Check CloudAPI[DescribeInstances] response failed: bad"},
        {R"("kind":"http500","message":"An internal error has occurred.")",
         "Check CloudAPI[DescribeInstances] response failed: An internal error has occurred.",
         "[ERROR] Check CloudAPI[DescribeInstances] response failed: An internal error has occurred."},
        {R"("kind":"drop")", "http request failed",
         "[ERROR] Call CloudAPI[DescribeInstances] failed: http request failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // "action":"*" makes the fault hit whatever action is called.
        testsupport::replaceText(control(), std::string(R"({"faults":[{"action":"*",)") + c.fault + "}]}");
        config::StrMap args = describeArgs();
        EXPECT_EQ(apiDescribeInstances(args).err, Error{c.error});
        EXPECT_EQ(log_.bareLines().back(), c.logLine);
    }

    testsupport::replaceText(control(), R"({"faults":[{"action":"*","kind":"notjson","body":"<html>oops</html>"}]})");
    config::StrMap args = describeArgs();
    const auto reply = apiDescribeInstances(args);
    const auto lines = log_.bareLines();
    // The expected text comes from config::decode itself, so the test does not depend on its
    // wording. Two ERROR lines follow, in this order.
    const std::string decodeError = config::decode("<html>oops</html>").err->text;
    EXPECT_EQ(reply.err, Error{decodeError});
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"[ERROR] Decode response failed: " + decodeError,
                                        "[ERROR] Decode CloudAPI[DescribeInstances] response failed: " + decodeError}));

    // The body is valid JSON but has the wrong shape (Response as an array, or an Error with no
    // fields). This throws UnexpectedFault instead of returning an error.
    testsupport::replaceText(control(), R"({"faults":[{"action":"*","kind":"notjson","body":"{\"Response\":[]}"}]})");
    EXPECT_THROW(apiDescribeInstances(args), UnexpectedFault);
    testsupport::replaceText(control(),
                             R"({"faults":[{"action":"*","kind":"notjson","body":"{\"Response\":{\"Error\":{}}}"}]})");
    EXPECT_THROW(apiDescribeInstances(args), UnexpectedFault);
}

TEST_F(CloudApiLive, IntranetCheckIsTrueOnlyWithoutAnyReply) {
    if (::geteuid() != 0) {
        LUMAPORT_MISSING_PREREQUISITE("listening on port 443 needs root");
    }
    // The address is chosen before anything listens on it, so the first check gets a refused
    // connection and counts as intranet.
    const std::string address = publicAddress();
    EXPECT_TRUE(checkAtIntranet());
    EXPECT_EQ(log_.bareLines().back(),
              "[ERROR] HTTP Request Failed: Get \"https://instance.nimboraapi.com/\": dial tcp "
              "instance.nimboraapi.com:443: Connection refused");

    // The fault is set before the simulator starts, so its first answer is a 404. Any reply, even
    // an error status, makes the check false.
    testsupport::replaceText(
        control(), R"({"faults":[{"action":"*","kind":"error","status":404,"code":"NotFound","message":"no"}]})");
    auto sim = start(address, "443");
    EXPECT_FALSE(checkAtIntranet());
    const auto recorded = testsupport::readRecords(records()).back();
    EXPECT_EQ(recorded["path"], "/");
    EXPECT_EQ(recorded["status"], 404);
}

}  // namespace
}  // namespace lumaport::cloudapi
