// The only file that includes Boost.Beast/Asio: they cost more to compile
// than the rest of the program together.
#include "transport/http.h"

#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
// ThreadSanitizer cannot model the fences Asio puts around handler calls.
// Every handler of this file runs on the one thread that runs its loop.
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <variant>

#include "base/fault.h"
#include "base/format.h"
#include "base/text.h"
#include "config/state.h"
#include "config/tree.h"
#include "logging/log.h"
#include "transport/state.h"
#include "transport/trust_store.h"
#include "transport/url.h"

namespace lumaport::transport {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Every failure result of doRequest carries this same text; what actually went wrong reaches only
// the log.
constexpr const char* kRequestFailed = "http request failed";
// Counted in send: the first hop plus up to ten redirected hops are sent, and a redirect reply on
// the eleventh hop ends the request as a failure.
constexpr int kMaxRedirects = 10;
// Replies of both APIs are small JSON documents; the cap keeps a confused
// peer from filling memory.
constexpr std::uint64_t kBodyLimit = 64ull << 20;
// Upper bound of the timeout clamp in send: 365 * 24 * 3600 = 31,536,000 s. A larger value,
// INT64_MAX for example, is cut to this before it is added to Clock::now().
constexpr std::int64_t kLongestTimeout = 365ll * 24 * 3600;

// Where connect() dials when a request goes through the proxy; the port stays text because
// validPort and the resolver both take a string.
struct Proxy {
    std::string host;
    std::string port;
    std::string authorization;  // "" when no credentials are sent
};

// The credentials go into the header as they stand, so no character of them
// needs escaping.
Proxy proxyFrom(const config::ProxySettings& settings) {
    Proxy proxy{settings.ip, settings.port, ""};
    // Credentials are sent only when both user and password are non-empty; a user with no password
    // gives a proxy request with no Proxy-Authorization header.
    if (!settings.user.empty() && !settings.password.empty()) {
        proxy.authorization = "Basic " + base64Encode(settings.user + ":" + settings.password);
    }
    return proxy;
}

// A hop's failure, later prefixed by send with the method and URL; timedOut lets doRequest tell an
// expired deadline apart from every other error.
struct Failure {
    std::string text;
    bool timedOut = false;
};

// status and location are all that send needs to follow redirects; body is handed back as it is,
// whatever the status.
struct Reply {
    unsigned status = 0;
    std::string location;
    std::string body;
};

// Runs one asynchronous step at a time against the request's single
// deadline. When the deadline passes first, `abort` closes what the step is
// using and the loop is drained so that no handler outlives its objects.
class Loop {
public:
    // send builds one Loop per request, so every step of every hop, redirects included, shares
    // this deadline: a slow lookup leaves less time for the handshake.
    explicit Loop(Clock::time_point deadline) : deadline_(deadline) {}
    asio::io_context& context() { return ioc_; }

    // nullopt: the deadline passed before the step completed.
    template <class Start, class Abort>
    std::optional<beast::error_code> step(Start&& start, Abort&& abort) {
        // Written only by the completion handler, which runs on this thread inside run_until, so
        // plain locals are enough.
        bool done = false;
        beast::error_code result;
        // The handler keeps the error code and ignores any further arguments (bytes moved,
        // endpoint reached), so this one lambda fits every async call in this file.
        start([&done, &result](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        // The previous step's run left the context stopped; without restart, run_until would
        // return at once without running anything.
        ioc_.restart();
        ioc_.run_until(deadline_);
        if (done) {
            return result;
        }
        // Closing or cancelling makes the pending operation complete with an error; the unbounded
        // run below executes that handler, so `done` and `result`, which it captures by reference,
        // are never written after step returns.
        abort();
        ioc_.restart();
        ioc_.run();
        return std::nullopt;
    }

private:
    asio::io_context ioc_;
    Clock::time_point deadline_;
};

// `seconds` is the whole request's clamped timeout, not the time spent in `stage`; for example
// (30, "connecting") gives "timed out after 30 s while connecting".
std::string timedOutText(const char* stage, std::int64_t seconds) {
    return formatMessage("timed out after %d s while %s", Args{seconds, stage});
}

// One exchange with one URL: connect (directly or through the proxy), send,
// read the reply. Redirects are the caller's.
class Hop {
public:
    // Keeps references to send's loop, URL and proxy, so a Hop must not outlive that call; tls is
    // null for an http URL and is dereferenced only on the https path.
    Hop(Loop& loop, const Url& url, const std::optional<Proxy>& proxy, ssl::context* tls, std::int64_t timeout)
        : loop_(loop), url_(url), proxy_(proxy), tls_(tls), timeout_(timeout), socket_(loop.context()) {}

    // Order: TCP connect to the proxy or the host, then for https through a proxy a CONNECT
    // tunnel, then the TLS handshake on that same socket, then one request and one reply. Plain
    // http through a proxy has no tunnel and sends an absolute-form request instead.
    std::variant<Reply, Failure> run(bhttp::verb method, const std::string& body) {
        if (auto failure = connect()) {
            return *failure;
        }
        if (url_.https) {
            if (proxy_) {
                if (auto failure = openTunnel()) {
                    return *failure;
                }
            }
            // The TLS stream borrows socket_, so the closeSocket used as abort also stops a
            // handshake or TLS read that is in progress.
            ssl::stream<tcp::socket&> stream(socket_, *tls_);
            if (auto failure = handshake(stream)) {
                return *failure;
            }
            return exchange(stream, method, body);
        }
        return exchange(socket_, method, body);
    }

private:
    void closeSocket() {
        beast::error_code ignored;
        socket_.close(ignored);
    }

    Failure timedOut(const char* stage) const { return Failure{timedOutText(stage, timeout_), true}; }

    // The failure of a finished step, if any; no result means the deadline
    // passed during `stage`.
    std::optional<Failure> failureOf(const std::optional<beast::error_code>& ec, const char* stage,
                                     const std::string& prefix) const {
        // Maps a step's outcome: no value is a timeout, an error code becomes prefix plus its
        // message, success gives no failure.
        if (!ec) {
            return timedOut(stage);
        }
        if (*ec) {
            return Failure{prefix + ec->message()};
        }
        return std::nullopt;
    }

    std::optional<Failure> connect() {
        // Through a proxy the TCP connection goes to the proxy; the target host then appears only
        // in the CONNECT line or the absolute request target.
        const std::string host = proxy_ ? proxy_->host : url_.host;
        const std::string port = proxy_ ? proxy_->port : url_.port;
        if (!validPort(port)) {
            return Failure{"invalid proxy port \"" + port + "\""};
        }
        std::vector<tcp::endpoint> endpoints;
        std::string pinned;
        {
            // setHostAddressesForTest may replace the map from another thread; only the one
            // address is copied out, so the lock is not held across network steps.
            std::lock_guard lock(gSeamMutex);
            if (auto it = gHostAddresses.find(host); it != gHostAddresses.end()) {
                pinned = it->second;
            }
        }
        // A pinned host skips DNS entirely, but the TLS handshake still checks the certificate
        // against url_.host, not against the pinned address.
        if (!pinned.empty()) {
            beast::error_code ec;
            const auto address = asio::ip::make_address(pinned, ec);
            if (ec) {
                return Failure{"lookup " + host + ": " + ec.message()};
            }
            endpoints.emplace_back(address, static_cast<unsigned short>(std::stoi(port)));
        } else {
            tcp::resolver resolver(loop_.context());
            tcp::resolver::results_type results;
            auto ec = loop_.step(
                [&](auto done) {
                    resolver.async_resolve(
                        host, port, [&results, done](beast::error_code e, tcp::resolver::results_type r) mutable {
                            results = std::move(r);
                            done(e);
                        });
                },
                [&] { resolver.cancel(); });
            if (!ec) {
                return timedOut("resolving the host name");
            }
            if (*ec) {
                return Failure{"lookup " + host + ": " + ec->message()};
            }
            for (const auto& entry : results) {
                endpoints.push_back(entry.endpoint());
            }
        }
        // async_connect tries the endpoints in order until one accepts; an expired deadline closes
        // the socket, which ends the attempt in progress.
        auto ec = loop_.step([&](auto done) { asio::async_connect(socket_, endpoints, done); }, [&] { closeSocket(); });
        return failureOf(ec, "connecting", "dial tcp " + host + ":" + port + ": ");
    }

    std::optional<Failure> openTunnel() {
        // CONNECT carries the target authority (host:port) as both its request target and its Host
        // header; 11 selects HTTP/1.1.
        bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, url_.authority(), 11};
        req.set(bhttp::field::host, url_.authority());
        if (!proxy_->authorization.empty()) {
            req.set(bhttp::field::proxy_authorization, proxy_->authorization);
        }
        auto ec = loop_.step([&](auto done) { bhttp::async_write(socket_, req, done); }, [&] { closeSocket(); });
        if (auto failure = failureOf(ec, "talking to the proxy", "proxyconnect: ")) {
            return failure;
        }
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::empty_body> parser;
        // A reply to CONNECT has no body: the tunnel starts right after it.
        parser.skip(true);
        ec = loop_.step([&](auto done) { bhttp::async_read_header(socket_, buffer, parser, done); },
                        [&] { closeSocket(); });
        if (auto failure = failureOf(ec, "talking to the proxy", "proxyconnect: ")) {
            return failure;
        }
        const auto& res = parser.get();
        // Any status but 200, another 2xx included, refuses the tunnel; a 407 for example gives
        // "proxyconnect: 407 " followed by the reason text the proxy sent.
        if (res.result_int() != 200) {
            return Failure{formatMessage("proxyconnect: %d %s", Args{res.result_int(), std::string(res.reason())})};
        }
        return std::nullopt;
    }

    std::optional<Failure> handshake(ssl::stream<tcp::socket&>& stream) {
        SSL* ssl = stream.native_handle();
        beast::error_code ec;
        // An IP literal is matched against the certificate's IP addresses and sends no SNI; a name
        // is sent as SNI and matched as the certificate's host name.
        asio::ip::make_address(url_.host, ec);
        const bool ipHost = !ec;
        if (ipHost) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, url_.host.c_str());
            SSL_set1_host(ssl, url_.host.c_str());
        }
        stream.set_verify_mode(ssl::verify_peer);
        auto result = loop_.step([&](auto done) { stream.async_handshake(ssl::stream_base::client, done); },
                                 [&] { closeSocket(); });
        if (!result) {
            return timedOut("in the TLS handshake");
        }
        // The OpenSSL verify result is checked first, so a rejected certificate gets its specific
        // reason instead of the generic handshake error.
        if (*result) {
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) {
                return Failure{std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify)};
            }
            return Failure{"tls: " + result->message()};
        }
        return std::nullopt;
    }

    template <class Stream>
    std::variant<Reply, Failure> exchange(Stream& stream, bhttp::verb method, const std::string& body) {
        // Plain http through a proxy sends the full URL as the request target, with the proxy
        // credentials; directly or inside a tunnel, the target is only the path and query.
        const bool absoluteForm = proxy_ && !url_.https;
        bhttp::request<bhttp::string_body> req{method, absoluteForm ? url_.text() : url_.target, 11};
        req.set(bhttp::field::host, url_.hostHeader());
        req.set(bhttp::field::user_agent, "lumaport/" LUMAPORT_VERSION);
        req.set(bhttp::field::content_type, "application/json;charset=utf-8");
        if (absoluteForm && !proxy_->authorization.empty()) {
            req.set(bhttp::field::proxy_authorization, proxy_->authorization);
        }
        // Sends Connection: close, so the server ends its reply by closing, and the socket is
        // never used for a second request.
        req.keep_alive(false);
        req.body() = body;
        // Sets the length headers to match the body that was just stored, so it must come after
        // body() is assigned.
        req.prepare_payload();

        auto ec = loop_.step([&](auto done) { bhttp::async_write(stream, req, done); }, [&] { closeSocket(); });
        if (auto failure = failureOf(ec, "sending the request", "write: ")) {
            return *failure;
        }

        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(kBodyLimit);
        ec = loop_.step([&](auto done) { bhttp::async_read(stream, buffer, parser, done); }, [&] { closeSocket(); });
        // Once the header is in, a cut-off body is still the reply: the
        // caller gets what arrived and decides.
        if (!parser.is_header_done()) {
            if (!ec) {
                return timedOut("awaiting response headers");
            }
            // With the header unfinished, even a step that ended without an error code means the
            // peer closed the connection too early.
            return Failure{"read: " + (*ec ? ec->message() : std::string("connection closed"))};
        }
        Reply reply;
        const auto& res = parser.get();
        reply.status = res.result_int();
        // Empty when the reply has no Location header, which send then treats as a reply that is
        // not a redirect.
        reply.location = std::string(res[bhttp::field::location]);
        reply.body = res.body();
        return reply;
    }

    Loop& loop_;
    const Url& url_;
    const std::optional<Proxy>& proxy_;
    ssl::context* tls_;
    std::int64_t timeout_;
    tcp::socket socket_;
};

// 300 and 304 are not in the list, so their bodies come back as ordinary replies.
bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Used only in failure text: "POST" becomes "Post" and "get" becomes "Get"; an empty method stays
// empty.
std::string methodWord(const std::string& method) {
    std::string word = method;
    std::transform(word.begin(), word.end(), word.begin(), ::tolower);
    if (!word.empty()) {
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    }
    return word;
}

// The reply body, or the failure with the text a user can act on.
std::variant<std::string, Failure> send(const Request& req, const Url& first, const std::optional<Proxy>& proxy,
                                        std::int64_t timeout) {
    // A negative timeout counts as 0, which gives a deadline that has already passed when the loop
    // is built.
    const std::int64_t seconds = std::clamp<std::int64_t>(timeout, 0, kLongestTimeout);
    Loop loop(Clock::now() + std::chrono::seconds(seconds));
    // Built on the first https hop and reused by every later hop; a request that stays on http
    // never loads the trust store.
    std::optional<ssl::context> tls;
    std::string method = req.method;
    std::string body = req.body;
    Url url = first;
    for (int redirects = 0;; ++redirects) {
        // Captures the current method and url by reference, so a failure message names the hop
        // that failed, not the first URL.
        const auto failed = [&](std::string detail, bool timedOut) {
            return Failure{methodWord(method) + " \"" + url.text() + "\": " + detail, timedOut};
        };
        if (url.https && !tls) {
            tls.emplace(ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
            tls->set_verify_mode(ssl::verify_peer);
            // A trust store that cannot be loaded fails the request before any connection is made.
            if (auto problem = loadTrustStore(tls->native_handle())) {
                return failed(*problem, false);
            }
        }
        const bhttp::verb verb = bhttp::string_to_verb(method);
        if (verb == bhttp::verb::unknown) {
            return failed("unsupported method", false);
        }
        // Each hop gets a new Hop and so a new socket; only the loop, its deadline and the TLS
        // context carry over between hops.
        auto outcome = Hop(loop, url, proxy, tls ? &*tls : nullptr, seconds).run(verb, body);
        if (auto* failure = std::get_if<Failure>(&outcome)) {
            return failed(failure->text, failure->timedOut);
        }
        Reply& reply = std::get<Reply>(outcome);
        // A redirect status with no Location header is returned as an ordinary reply, body
        // included.
        if (!isRedirect(reply.status) || reply.location.empty()) {
            return std::move(reply.body);
        }
        if (redirects == kMaxRedirects) {
            return failed(formatMessage("stopped after %d redirects", Args{kMaxRedirects}), false);
        }
        auto next = resolveLocation(url, reply.location);
        if (!next) {
            return failed("failed to parse Location header \"" + reply.location + "\"", false);
        }
        // Example: a POST answered with 302 is sent again as a GET with no body, while after a 307
        // or 308 the same POST and body are sent again.
        if ((reply.status == 301 || reply.status == 302 || reply.status == 303) && method != "GET" &&
            method != "HEAD") {
            method = "GET";
            body.clear();
        }
        url = *next;
    }
}

// Only the text after the last newline is logged, so a body of several lines gives one log line,
// and a body ending in a newline logs an empty string.
std::string lastLine(const std::string& text) {
    const std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

// Replaces the whole map; an empty map turns pinning off for every host.
void setHostAddressesForTest(std::map<std::string, std::string> hostToAddress) {
    std::lock_guard lock(gSeamMutex);
    gHostAddresses = std::move(hostToAddress);
}

Result<std::string> doRequest(const Request& req, std::int64_t timeoutSeconds, const ProxySource& proxySource) {
    const auto url = parseUrl(req.url);
    // Shown without its query: a signed URL must reach neither the console
    // nor status.json.
    if (!url && !parseUrl(req.url, HostCheck::lenient)) {
        throw UnexpectedFault("parse \"" + withoutQuery(req.url) + "\": invalid URL");
    }
    // The word is in both cloud API host names; a relay address without it
    // is routed like a worker request.
    const bool cloudRequest = req.url.find("nimbora") != std::string::npos;
    // The flags are read on every request, so a change is seen by the next call.
    const bool useProxy = cloudRequest ? gCloudAPIProxy.load() : gWorkerAPIProxy.load();
    std::optional<Proxy> proxy;
    if (useProxy) {
        // An empty ProxySource is a fault only when this request needs the proxy; the source is
        // called once per such request.
        if (!proxySource) {
            throw UnexpectedFault("no proxy settings for \"" + withoutQuery(req.url) + "\"");
        }
        proxy = proxyFrom(proxySource());
    }

    const std::string shownUrl = maskSignedQuery(req.url);
    if (req.method == "GET") {
        logging::logInfo("Call: %s", shownUrl);
    } else {
        logging::logInfo("Call: %s %s", shownUrl, lastLine(maskPasswords(req.body)));
    }
    if (!url) {
        // A host that no connection can name fails the way an unknown host
        // does: as a transport failure, which the caller knows how to take.
        logging::logError("HTTP Request Failed: %s",
                          "dial \"" + withoutQuery(req.url) + "\": the host name cannot be used in a connection");
        return Result<std::string>::failure(kRequestFailed);
    }

    // timeoutSeconds is passed on as given; send clamps it to 0 through one year.
    auto outcome = send(req, *url, proxy, timeoutSeconds);
    if (auto* failure = std::get_if<Failure>(&outcome)) {
        // A worker that restarts into its agent stops answering for a while;
        // a readiness probe that times out then is expected, not an error.
        if (req.method == "GET" && !cloudRequest && failure->timedOut) {
            logging::logInfo("Waiting for remote target instance to restart.");
        } else {
            logging::logError("HTTP Request Failed: %s", maskSignedQuery(failure->text));
        }
        return Result<std::string>::failure(kRequestFailed);
    }
    std::string body = std::move(std::get<std::string>(outcome));
    logging::logInfo("Response: %s", maskPasswords(body));
    return Result<std::string>::success(std::move(body));
}

Result<std::string> get(const std::string& urlAddr, std::int64_t timeoutSeconds, const ProxySource& proxy) {
    return doRequest(Request{"GET", urlAddr, ""}, timeoutSeconds, proxy);
}

Result<std::string> post(const std::string& urlAddr, const std::string& data, std::int64_t timeoutSeconds,
                         const ProxySource& proxy) {
    return doRequest(Request{"POST", urlAddr, data}, timeoutSeconds, proxy);
}

}  // namespace lumaport::transport
