#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>

#include "base/fault.h"
#include "config/files.h"
#include "config/proxy.h"
#include "config/state.h"
#include "config/tree.h"
#include "main/state.h"
#include "support/capture.h"
#include "support/prerequisite.h"
#include "support/servers.h"
#include "transport/http.h"
#include "transport/state.h"
#include "transport/trust_store.h"

namespace lumaport::transport {
namespace {

using testsupport::LogCapture;
using testsupport::RawServer;
using testsupport::SimProcess;
using testsupport::TempDir;

const std::string kMasked = "********************";

// The program's callers hand in the client's proxy settings; so do these.
Result<std::string> get(const std::string& url, std::int64_t timeoutSeconds) {
    return transport::get(url, timeoutSeconds, config::readProxySettings);
}
Result<std::string> post(const std::string& url, const std::string& data, std::int64_t timeoutSeconds) {
    return transport::post(url, data, timeoutSeconds, config::readProxySettings);
}

// Keeps process-wide switches from leaking between tests.
class HttpLive : public ::testing::Test {
protected:
    void TearDown() override {
        run::resetRunStateForTests();
        setTrustStoreForTest(std::nullopt);
        setHostAddressesForTest({});
    }

    // HTTPS simulator serving `cert` as instance.nimboraapi.com; the name
    // points at loopback and the test CA is the only one trusted.
    std::unique_ptr<SimProcess> startHttps(const std::string& cert, const std::string& control = "") {
        const auto& certs = testsupport::testCerts();
        std::vector<std::string> args = {"--cert",       certs.file(cert + ".pem"),
                                         "--key",        certs.file(cert + ".key"),
                                         "--secret-id",  "id",
                                         "--secret-key", "key",
                                         "--record",     dir_.file("api.jsonl")};
        if (!control.empty()) {
            args.insert(args.end(), {"--control", control});
        }
        setTrustStoreForTest(certs.file("ca.pem"));
        setHostAddressesForTest({{"instance.nimboraapi.com", "127.0.0.1"}});
        return std::make_unique<SimProcess>("cloud_api.py", args, dir_.file("api-" + cert + ".ready"));
    }

    static std::string cloudUrl(const SimProcess& sim, const std::string& pathAndQuery = "/") {
        return "https://instance.nimboraapi.com:" + std::to_string(sim.port("https_port")) + pathAndQuery;
    }

    TempDir dir_;
    LogCapture log_;
};

TEST_F(HttpLive, RepliesOfEveryStatusAreReturnedWhole) {
    struct Case {
        int status;
        const char* reason;
        const char* body;
    };
    const Case cases[] = {
        {200, "OK", R"({"Response":{}})"},
        {201, "Created", "created"},
        {400, "Bad Request", R"({"Response":{"Error":{"Code":"X","Message":"bad"}}})"},
        {404, "Not Found", "<html>missing</html>"},
        {500, "Internal Server Error", R"({"error":"boom"})"},
        {503, "Service Unavailable", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        RawServer server(
            [&](const std::string&) { return RawServer::Reply{RawServer::response(c.status, c.reason, c.body)}; });
        const auto viaGet = get(server.url("/?a=1"), 5);
        EXPECT_FALSE(viaGet.err.has_value());
        EXPECT_EQ(viaGet.value, c.body);
        const auto viaPost = post(server.url("/cmd"), R"({"Command":"prepare"})", 5);
        EXPECT_FALSE(viaPost.err.has_value());
        EXPECT_EQ(viaPost.value, c.body);
    }
}

TEST_F(HttpLive, SendsJsonContentTypeAndClosesTheConnection) {
    RawServer server([](const std::string&) { return RawServer::Reply{RawServer::response(200, "OK", "{}")}; });
    ASSERT_TRUE(post(server.url("/"), R"({"Command":"prepare"})", 5).ok());
    ASSERT_TRUE(get(server.url("/?q=1"), 5).ok());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    EXPECT_EQ(requests[0].rfind("POST / HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(requests[1].rfind("GET /?q=1 HTTP/1.1\r\n", 0), 0u);
    for (const auto& request : requests) {
        EXPECT_NE(request.find(host), std::string::npos) << request;
        EXPECT_NE(request.find("Content-Type: application/json;charset=utf-8\r\n"), std::string::npos) << request;
        EXPECT_NE(request.find("Connection: close\r\n"), std::string::npos) << request;
    }
    EXPECT_NE(requests[0].find("Content-Length: 21\r\n\r\n{\"Command\":\"prepare\"}"), std::string::npos);
    EXPECT_EQ(requests[1].find("Content-Length"), std::string::npos);
}

TEST_F(HttpLive, BodyCutOffByTheDeadlineIsReturnedAsFarAsRead) {
    RawServer server([](const std::string&) {
        return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\nConnection: close\r\n\r\n{\"transmitted",
                                3000, "_size\":1}"};
    });
    const auto start = std::chrono::steady_clock::now();
    const auto reply = get(server.url("/"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_FALSE(reply.err.has_value());
    EXPECT_EQ(reply.value, "{\"transmitted");
    EXPECT_EQ(log_.bareLines().back(), "[INFO]  Response: {\"transmitted");
}

TEST_F(HttpLive, TimeoutLogsWaitingOnlyForWorkerGets) {
    RawServer server([](const std::string&) {
        return RawServer::Reply{"", 2500, RawServer::response(200, "OK", "{}")};
    });
    setHostAddressesForTest({{"api.nimbora.test", "127.0.0.1"}});
    const std::string port = std::to_string(server.port());
    struct Case {
        bool isPost;
        std::string url;
        std::string line;
    };
    const Case cases[] = {
        {false, server.url("/"), "[INFO]  Waiting for remote target instance to restart."},
        {true, server.url("/"),
         "[ERROR] HTTP Request Failed: Post \"http://127.0.0.1:" + port +
             "/\": timed out after 1 s while awaiting response headers"},
        {false, "http://api.nimbora.test:" + port + "/?Action=X",
         "[ERROR] HTTP Request Failed: Get \"http://api.nimbora.test:" + port +
             "/?Action=X\": timed out after 1 s while awaiting response headers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto reply = c.isPost ? post(c.url, "{}", 1) : get(c.url, 1);
        EXPECT_EQ(reply.err, Error{"http request failed"});
        EXPECT_EQ(reply.value, "");
        EXPECT_EQ(log_.bareLines().back(), c.line);
    }
}

TEST_F(HttpLive, RefusedConnectionIsATransportFailure) {
    const std::string port = std::to_string(testsupport::closedPort());
    const auto reply = get("http://127.0.0.1:" + port + "/", 1);
    EXPECT_EQ(reply.err, Error{"http request failed"});
    EXPECT_EQ(log_.bareLines().back(), "[ERROR] HTTP Request Failed: Get \"http://127.0.0.1:" + port +
                                           "/\": dial tcp 127.0.0.1:" + port + ": Connection refused");
}

TEST_F(HttpLive, FollowsRedirectsLikeACommonClient) {
    RawServer server([](const std::string& request) {
        if (request.find(" /see-other ") != std::string::npos) {
            return RawServer::Reply{RawServer::response(303, "See Other", "", "Location: /landed\r\n")};
        }
        if (request.find(" /temporary ") != std::string::npos) {
            return RawServer::Reply{RawServer::response(307, "Temporary Redirect", "", "Location: landed\r\n")};
        }
        if (request.find(" /loop") != std::string::npos) {
            return RawServer::Reply{RawServer::response(302, "Found", "", "Location: /loop\r\n")};
        }
        return RawServer::Reply{RawServer::response(200, "OK", "landed")};
    });
    ASSERT_EQ(post(server.url("/see-other"), "{\"a\":1}", 5).value, "landed");
    ASSERT_EQ(post(server.url("/temporary"), "{\"a\":1}", 5).value, "landed");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].rfind("GET /landed HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(requests[1].find("{\"a\":1}"), std::string::npos);
    EXPECT_EQ(requests[3].rfind("POST /landed HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(requests[3].find("\r\n\r\n{\"a\":1}"), std::string::npos);

    const auto looped = get(server.url("/loop"), 5);
    EXPECT_EQ(looped.err, Error{"http request failed"});
    EXPECT_EQ(server.requests().size(), 4u + 11u);
    EXPECT_EQ(log_.bareLines().back(),
              "[ERROR] HTTP Request Failed: Get \"" + server.url("/loop") + "\": stopped after 10 redirects");
}

TEST_F(HttpLive, LogsRequestAndReplyWithPasswordsMasked) {
    RawServer server([](const std::string&) {
        return RawServer::Reply{RawServer::response(200, "OK", R"({"Password":"from-peer","Status":"ok"})")};
    });
    const std::string body = R"({"Command":"init_server","Password":"hunter2 secret"})";
    ASSERT_TRUE(post(server.url("/"), body, 5).ok());
    const auto lines = log_.bareLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "[INFO]  Call: " + server.url("/") + R"( {"Command":"init_server","Password":")" + kMasked + "\"}");
    EXPECT_EQ(lines.back(), "[INFO]  Response: {\"Password\":\"" + kMasked + "\",\"Status\":\"ok\"}");
    EXPECT_NE(server.requests()[0].find("hunter2 secret"), std::string::npos);
}

TEST_F(HttpLive, IgnoresProxiesFromTheEnvironment) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::closedPort());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(name, dead.c_str(), 1);
    }
    RawServer server([](const std::string&) { return RawServer::Reply{RawServer::response(200, "OK", "direct")}; });
    const auto reply = get(server.url("/"), 5);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    EXPECT_EQ(reply.value, "direct");
}

TEST_F(HttpLive, HttpsVerifiesTheChainAndTheHostName) {
    const std::string control = dir_.file("control.json");
    testsupport::replaceText(control,
                             R"({"faults":[{"action":"*","kind":"error","status":500,"code":"C","message":"M"}]})");
    auto good = startHttps("server", control);
    auto otherName = startHttps("other");
    auto selfSigned = startHttps("rogue");
    const auto reply = get(cloudUrl(*good), 5);
    EXPECT_FALSE(reply.err.has_value());
    EXPECT_EQ(config::decode(reply.value).value["Response"]["Error"]["Code"], "C");

    struct Case {
        const SimProcess* sim;
        const char* trust;
        std::string detail;
    };
    const Case cases[] = {
        {otherName.get(), "ca.pem", "tls: certificate verify failed: hostname mismatch"},
        {selfSigned.get(), "ca.pem", "tls: certificate verify failed: self-signed certificate"},
        {good.get(), "missing.pem",
         "no trusted CA certificates found in " + testsupport::testCerts().file("missing.pem")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        setTrustStoreForTest(testsupport::testCerts().file(c.trust));
        const auto refused = get(cloudUrl(*c.sim), 5);
        EXPECT_EQ(refused.err, Error{"http request failed"});
        EXPECT_EQ(log_.bareLines().back(),
                  "[ERROR] HTTP Request Failed: Get \"" + cloudUrl(*c.sim) + "\": " + c.detail);
    }
    // The certificate names 127.0.0.1 too; an address is checked as such.
    setTrustStoreForTest(testsupport::testCerts().file("ca.pem"));
    EXPECT_TRUE(get("https://127.0.0.1:" + std::to_string(good->port("https_port")) + "/", 5).ok());
}

// What the program itself does: no seam, the bundle found at its usual
// place and the name from /etc/hosts, both replaced in a private mount
// namespace of a child process (root only).
TEST_F(HttpLive, UsesTheSystemTrustStoreAndHostsFileWithoutSeams) {
    const std::string bundle = trustStoreFiles().front();
    if (::geteuid() != 0 || !std::filesystem::exists(bundle)) {
        LUMAPORT_MISSING_PREREQUISITE("needs root and " << bundle);
    }
    auto sim = startHttps("server");
    setTrustStoreForTest(std::nullopt);
    setHostAddressesForTest({});
    testsupport::writeText(dir_.file("hosts"), "127.0.0.1 localhost\n127.0.0.1 instance.nimboraapi.com\n");
    const std::string url = cloudUrl(*sim);
    const pid_t child = ::fork();
    if (child == 0) {
        const bool isolated =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount(dir_.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
            ::mount(testsupport::testCerts().file("ca.pem").c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) == 0;
        ::_exit(!isolated ? 2 : get(url, 5).ok() ? 0 : 1);
    }
    int status = -1;
    for (int waited = 0; waited < 200 && ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!WIFEXITED(status)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Outside it the machine's own bundle is read, which lacks the test CA.
    setHostAddressesForTest({{"instance.nimboraapi.com", "127.0.0.1"}});
    EXPECT_FALSE(get(url, 5).ok());
    EXPECT_EQ(log_.bareLines().back(),
              "[ERROR] HTTP Request Failed: Get \"" + url +
                  "\": tls: certificate verify failed: unable to get local issuer certificate");
}

TEST_F(HttpLive, ProxyIsUsedPerModeWithCredentialsOnlyWhenBothAreSet) {
    auto api = startHttps("server");
    SimProcess proxy("proxy.py", {"--map", "instance.nimboraapi.com=127.0.0.1", "--record", dir_.file("proxy.jsonl")},
                     dir_.file("proxy.ready"));
    RawServer worker([](const std::string&) { return RawServer::Reply{RawServer::response(200, "OK", "{}")}; });
    const std::string apiAuthority = "instance.nimboraapi.com:" + std::to_string(api->port("https_port"));

    struct Case {
        bool cloudFlag;
        bool workerFlag;
        const char* user;
        const char* password;
        std::vector<nlohmann::json> expected;  // what the proxy saw: cloud request, then worker request
    };
    const nlohmann::json noAuth = nullptr;
    const nlohmann::json auth = "Basic dTpwQC8lIzpx";  // "u:p@/%#:q"
    const Case cases[] = {
        {false, false, "u", "p@/%#:q", {}},
        {true, false, "", "", {{"CONNECT", apiAuthority, noAuth}}},
        {true, false, "u", "p@/%#:q", {{"CONNECT", apiAuthority, auth}}},
        {true, true, "u", "", {{"CONNECT", apiAuthority, noAuth}, {"GET", worker.url("/"), noAuth}}},
        {true, true, "", "p", {{"CONNECT", apiAuthority, noAuth}, {"GET", worker.url("/"), noAuth}}},
        {false, true, "u", "p@/%#:q", {{"GET", worker.url("/"), auth}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password + (c.cloudFlag ? " cloud" : "") +
                     (c.workerFlag ? " worker" : ""));
        std::filesystem::remove(dir_.file("proxy.jsonl"));
        config::gClientConfig.replace(config::Tree::parse(R"({"Client":{"Net":{"Proxy":{"Ip":"127.0.0.1","Port":)" +
                                                          std::to_string(proxy.port("port")) + R"(,"User":")" + c.user +
                                                          R"(","Password":")" + c.password + R"("}}}})"));
        gCloudAPIProxy = c.cloudFlag;
        gWorkerAPIProxy = c.workerFlag;
        EXPECT_TRUE(get(cloudUrl(*api, "/?Action=DescribeInstances"), 5).ok());
        EXPECT_TRUE(get(worker.url("/"), 5).ok());
        std::vector<nlohmann::json> seen;
        for (const auto& record : testsupport::readRecords(dir_.file("proxy.jsonl"))) {
            seen.push_back({record["method"], record["target"], record["proxy_authorization"]});
        }
        EXPECT_EQ(seen, c.expected);
    }
}

TEST_F(HttpLive, MissingProxySettingsAreAnUnexpectedFault) {
    gWorkerAPIProxy = true;
    for (const char* client :
         {R"({"Client":{"Net":{}}})", R"({"Client":{"Net":{"Proxy":{"Ip":"127.0.0.1","Port":1}}}})",
          R"({"Client":{"Net":{"Proxy":{"User":"u","Ip":"127.0.0.1","Port":1}}}})"}) {
        SCOPED_TRACE(client);
        config::gClientConfig.replace(config::Tree::parse(client));
        EXPECT_THROW(get("http://127.0.0.1:1/", 1), UnexpectedFault);
    }
}

}  // namespace
}  // namespace lumaport::transport
