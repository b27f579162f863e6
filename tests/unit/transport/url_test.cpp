#include "transport/url.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaport::transport {
namespace {

TEST(ParseUrl, ReadsSchemeHostPortAndTarget) {
    struct Case {
        const char* text;
        bool https;
        const char* host;
        const char* port;
        const char* target;
        const char* written;  // text(), as requests and messages show it
    };
    const Case cases[] = {
        {"http://10.0.0.7", false, "10.0.0.7", "80", "/", "http://10.0.0.7/"},
        {"https://instance.nimboraapi.com/?Action=DescribeInstances&Nonce=1", true, "instance.nimboraapi.com", "443",
         "/?Action=DescribeInstances&Nonce=1", "https://instance.nimboraapi.com/?Action=DescribeInstances&Nonce=1"},
        {"HTTPS://Host:8443/a/b?q=1#frag", true, "Host", "8443", "/a/b?q=1", "https://Host:8443/a/b?q=1"},
        {"http://127.0.0.1:8080?x=1", false, "127.0.0.1", "8080", "/?x=1", "http://127.0.0.1:8080/?x=1"},
        {"http://[::1]:8080/p", false, "::1", "8080", "/p", "http://[::1]:8080/p"},
        {"https://[fe80::1]/", true, "fe80::1", "443", "/", "https://[fe80::1]/"},
        {"http://host:80/", false, "host", "80", "/", "http://host/"},
        {"http://user:secret@host:81/", false, "host", "81", "/", "http://host:81/"},
        {"http://host:65535/", false, "host", "65535", "/", "http://host:65535/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parseUrl(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->https, c.https);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
        EXPECT_EQ(url->text(), c.written);
    }
}

TEST(ParseUrl, RefusesWhatCannotBeSent) {
    for (const char* text : {
             "127.0.0.1:8080/",       // no scheme
             "ftp://host/",           // another scheme
             "http:///path",          // no host
             "http://",               // nothing at all
             "http://host:70000/",    // port out of range
             "http://host:0/",        // port 0
             "http://host:x/",        // port not a number
             "http://host:+80/",      // sign
             "http://[::1/",          // unclosed bracket
             "http://[::1]x/",        // junk after the bracket
             "http://ho st/",         // blank in the host
             "http://a:b:80/",        // a colon outside brackets: no IPv6 literal
             "http://[host]/",        // brackets around a name
             "http://[::1%eth0]/",    // nothing but an address between brackets
             "http://ho\x01st/",      // a control byte in the host
             "http://h]o:80/",        // a stray bracket
             "http://host/a b",       // blank in the target
             "http://host/a\r\nX: 1"  // a header smuggled into the target
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseUrl(text).has_value());
    }
}

TEST(Url, AuthorityAndHostHeader) {
    struct Case {
        const char* text;
        const char* authority;
        const char* hostHeader;
    };
    const Case cases[] = {
        {"https://api.example/", "api.example:443", "api.example"},
        {"https://api.example:8443/", "api.example:8443", "api.example:8443"},
        {"http://[::1]/", "[::1]:80", "[::1]"},
        {"http://[::1]:81/", "[::1]:81", "[::1]:81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parseUrl(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->authority(), c.authority);
        EXPECT_EQ(url->hostHeader(), c.hostHeader);
    }
}

TEST(ResolveLocation, FollowsEveryFormOfRedirectTarget) {
    const auto base = parseUrl("https://host:8443/dir/page?q=1");
    ASSERT_TRUE(base.has_value());
    struct Case {
        const char* location;
        const char* resolved;  // "" when it cannot be followed
    };
    const Case cases[] = {
        {"http://other/x", "http://other/x"},        {"//other:9/y", "https://other:9/y"},
        {"/root?z=2", "https://host:8443/root?z=2"}, {"next", "https://host:8443/dir/next"},
        {"HTTP://Other/x", "http://Other/x"},        {"/a b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        const auto next = resolveLocation(*base, c.location);
        EXPECT_EQ(next ? next->text() : "", c.resolved);
    }
}

}  // namespace
}  // namespace lumaport::transport
