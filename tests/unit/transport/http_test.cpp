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

TEST(DoRequest, UrlThatCannotBeARequestIsAnUnexpectedFault) {
    for (const char* url : {"127.0.0.1:8080/", "ftp://host/", "http:///path", "http://host:70000/", "http://host:x/"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(get(url, 1), UnexpectedFault);
    }
}

}  // namespace
}  // namespace lumaport::transport
