/*
 * Tests the cloud API client's request building and argument checks without a network. It checks
 * the query string and string-to-sign from getSrcReqStr, and compares computeHmac256 against
 * values from the simulator's signer. It covers checkArg's per-action rules for required
 * parameters, and two failures the API calls hit before sending anything. Tests that change
 * gClientConfig reset it to an empty object at the end.
 */
#include "cloudapi/cloud_api.h"

#include <gtest/gtest.h>

#include "base/fault.h"
#include "cloudapi/state.h"
#include "config/files.h"
#include "config/state.h"
#include "config/tree.h"
#include "support/capture.h"
#include "support/servers.h"
#include "support/version.h"
#include "transport/http.h"
#include "transport/trust_store.h"

namespace lumaport::cloudapi {
namespace {

using testsupport::LogCapture;

const char* kSecretId = "AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLEID";
const char* kSecretKey = "sk-test-0123456789abcdef0123456789ab";

// Signatures below come from tests/sim/cloud_api.py's own signer.
TEST(CloudApiSigning, QueryIsSortedByKeyAsWrittenWithDotsAndDashes) {
    // SecretKey and the empty Domain are both left out of the query. An empty Domain selects the
    // public host over HTTPS.
    const config::StrMap args = {
        {"Action", "DescribeInstances"}, {"Foo_a", "2"}, {"Foo.z", "1"}, {"FooB", "CentOS Linux"},
        {"SecretKey", kSecretKey},       {"Domain", ""},
    };
    const auto [toSign, url] = getSrcReqStr(args);
    // Keys are sorted as written: '.' (0x2E) < 'B' (0x42) < '_' (0x5F) gives Foo.z, FooB, Foo_a.
    // Foo_a is then printed as Foo.a, and the space in the value becomes a dash.
    const std::string query = "Action=DescribeInstances&Foo.z=1&FooB=CentOS-Linux&Foo.a=2";
    EXPECT_EQ(toSign, "GETinstance.nimboraapi.com/?" + query);
    EXPECT_EQ(url, "https://instance.nimboraapi.com/?" + query);
    // The signature is base64 and then URL-encoded.
    EXPECT_EQ(computeHmac256(toSign, kSecretKey), "j%2ByhrFXfBE9Yq5tx2E%2BW9G0UmJpfr0EWGSxB03GokMw%3D");
}

TEST(CloudApiSigning, RelayRequestGoesOverHttpSignedForTheInternalHost) {
    // A non-empty Domain sends the request over plain HTTP to that address, while the signed
    // string names the internal host.
    const config::StrMap args = {{"Action", "DescribeInstances"}, {"Domain", "10.0.0.1:8080"}, {"SecretKey", "k"}};
    const auto [toSign, url] = getSrcReqStr(args);
    EXPECT_EQ(toSign, "GETinstance.internal.nimboraapi.com/?Action=DescribeInstances");
    EXPECT_EQ(url, "http://10.0.0.1:8080/?Action=DescribeInstances");
    EXPECT_EQ(computeHmac256(toSign, "k"), "qhIkRNseo33vn2FpaSuByAwFR8YbD4Muia5C%2Bgf7NZc%3D");
}

TEST(CloudApiArgs, ReportsTheFirstMissingRequiredParameter) {
    // An empty value still counts as present: case three passes with an empty ClientVersion and
    // InstanceId.
    const config::StrMap common = {
        {"Action", "x"}, {"SecretId", ""}, {"SecretKey", "k"}, {"Region", "ap-x"}, {"SignatureMethod", "HmacSHA256"},
        {"Version", "v"}};
    struct Case {
        const char* action;
        config::StrMap extra;
        std::vector<std::string> drop;
        const char* missing;  // nullptr: all present
    };
    // With both of LiveMigrateInstance's extra keys missing, ClientVersion is reported, so it is
    // checked before InstanceId. An unknown action needs only the common keys.
    const Case cases[] = {
        {"LiveMigrateInstance", {{"ClientVersion", testsupport::kVersion}}, {}, "InstanceId"},
        {"LiveMigrateInstance", {}, {}, "ClientVersion"},
        {"LiveMigrateInstance", {{"ClientVersion", ""}, {"InstanceId", ""}}, {}, nullptr},
        {"ExitLiveMigrateInstance", {{"InstanceId", "ins-1"}}, {"Region"}, "Region"},
        {"DescribeInstances", {}, {"Action", "Version"}, "Action"},
        {"Unknown", {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        LogCapture log;
        config::StrMap args = config::megerStrMap(common, c.extra);
        for (const auto& key : c.drop) {
            args.erase(key);
        }
        // checkArg returns true only when nothing is missing. Otherwise it logs a single line
        // naming just the first missing key.
        EXPECT_EQ(checkArg(c.action, args), c.missing == nullptr);
        if (c.missing != nullptr) {
            EXPECT_EQ(log.bareLines(),
                      std::vector<std::string>{std::string("[ERROR] Cannot ignore args: ") + c.missing + "."});
        } else {
            EXPECT_TRUE(log.bareLines().empty());
        }
    }
}

TEST(CloudApiCall, WithoutTheRelaySettingIsAnUnexpectedFault) {
    // The relay setting is missing, non-string, or has no Api section. Each case throws even with
    // empty arguments, so this check comes before the argument check.
    for (const char* client :
         {R"({"Client":{"Api":{}}})", R"({"Client":{"Api":{"ProxyApiSvr":1}}})", R"({"Client":{}})"}) {
        SCOPED_TRACE(client);
        config::gClientConfig.replace(config::Tree::parse(client));
        config::StrMap args;
        EXPECT_THROW(apiDescribeInstances(args), UnexpectedFault);
    }
    config::gClientConfig.replace(config::Tree::object());
}

TEST(CloudApiCall, MissingParameterFailsBeforeAnythingIsSent) {
    // A well-formed relay setting, so the only failure left is the missing ClientVersion, reported
    // as "miss necessary args".
    config::gClientConfig.replace(config::Tree::parse(R"({"Client":{"Api":{"ProxyApiSvr":"127.0.0.1:1"}}})"));
    LogCapture log;
    config::StrMap args = {{"SecretId", kSecretId}, {"SecretKey", kSecretKey}, {"Region", "ap-x"}};
    const auto reply = apiLiveMigrateInstance(args);
    EXPECT_EQ(reply.err, Error{"miss necessary args"});
    EXPECT_EQ(log.bareLines(), std::vector<std::string>{"[ERROR] Cannot ignore args: ClientVersion."});
    config::gClientConfig.replace(config::Tree::object());
}

}  // namespace
}  // namespace lumaport::cloudapi
