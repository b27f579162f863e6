#include "transport/http.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "base/fault.h"
#include "config/files.h"
#include "config/proxy.h"
#include "config/state.h"
#include "config/tree.h"
#include "main/state.h"
#include "support/capture.h"
#include "transport/state.h"
#include "transport/trust_store.h"

namespace lumaport::transport {
namespace {

// The program's callers hand in the client's proxy settings; so does this.
Result<std::string> get(const std::string& url, std::int64_t timeoutSeconds) {
    return transport::get(url, timeoutSeconds, config::readProxySettings);
}

TEST(MaskPasswords, ReplacesEveryPasswordValueAndNothingElse) {
    struct Case {
        const char* body;
        const char* masked;
    };
    const Case cases[] = {
        {R"({"Command":"init_server","Password":"s3cr\"et"})",
         R"({"Command":"init_server","Password":"********************"})"},
        {R"({"a":{"Password" : 123},"b":[{"Password":null}]})",
         R"({"a":{"Password" : "********************"},"b":[{"Password":"********************"}]})"},
        {R"({"Password":{"x":"}"},"y":1})", R"({"Password":"********************","y":1})"},
        {R"({"Note":"Password","Passwords":"x","MyPassword":"y"})",
         R"({"Note":"Password","Passwords":"x","MyPassword":"y"})"},
        {R"({"k":"a \"Password\": b"})", R"({"k":"a \"Password\": b"})"},
        {"not json at all", "not json at all"},
        {R"({"Password":"cut off)", R"({"Password":"********************")"},
        // The same member, its name written with an escape.
        {R"({"Pass\u0077ord":"s3cret"})", R"({"Pass\u0077ord":"********************"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(maskPasswords(c.body), c.masked);
    }
}

// The log is read by whoever may read the file: a signed request's
// credential and signature are shown as the echo of user.json shows secrets.
TEST(MaskSignedQuery, MasksTheCredentialAndTheSignatureAndNothingElse) {
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        {"https://api.nimbora.test/?Action=DescribeInstances&Nonce=7&SecretId=AKIDabcdefghijklmnopqrstuvwxyz01234567"
         "&SignatureMethod=HmacSHA256&Timestamp=1&Signature=q0Jx%2Bk9Lm3Yw8ZbP1sT4uV6r%3D",
         "https://api.nimbora.test/?Action=DescribeInstances&Nonce=7&SecretId=AK********************67"
         "&SignatureMethod=HmacSHA256&Timestamp=1&Signature=q0********************3D"},
        // As an error text quotes it; a short value is hidden whole.
        {R"(Get "http://relay:8080/?SecretId=short&Signature=abc": dial tcp: refused)",
         R"(Get "http://relay:8080/?SecretId=********************&Signature=********************": dial tcp: refused)"},
        {"http://w/?MySecretId=x&Note=Signature=y", "http://w/?MySecretId=x&Note=Signature=y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(maskSignedQuery(c.text), c.masked);
    }
}

TEST(DoRequest, UrlThatCannotBeARequestIsAnUnexpectedFaultThatShowsNoQuery) {
    for (const char* url : {"127.0.0.1:8080/", "ftp://host/", "http:///path", "http://host:70000/", "http://host:x/",
                            "http://ho\x01st/?Signature=s3cret"}) {
        SCOPED_TRACE(url);
        try {
            get(url, 1);
            ADD_FAILURE() << "no fault";
        } catch (const UnexpectedFault& fault) {
            EXPECT_EQ(std::string(fault.what()).find("s3cret"), std::string::npos) << fault.what();
        }
    }
}

// A host that no connection can name (a relay setting with a stray colon or
// brackets around a name) fails like a host that does not answer: the
// caller's transport failure, not an unexpected fault.
TEST(DoRequest, AHostThatCannotBeNamedInAConnectionIsATransportFailure) {
    for (const char* host : {"relay:x:8080", "[relay]:8080"}) {
        SCOPED_TRACE(host);
        testsupport::LogCapture log;
        const std::string url = std::string("http://") + host + "/?SecretId=AKIDabcdefghijklmnop&Signature=s3cretSig";
        const auto reply = get(url, 1);
        EXPECT_EQ(reply.err, Error{"http request failed"});
        EXPECT_EQ(log.bareLines(),
                  (std::vector<std::string>{"[INFO]  Call: http://" + std::string(host) +
                                                "/?SecretId=AK********************op&Signature=********************",
                                            "[ERROR] HTTP Request Failed: dial \"http://" + std::string(host) +
                                                "/\": the host name cannot be used in a connection"}));
    }
}

}  // namespace
}  // namespace lumaport::transport
