/*
 * Builds, signs and sends the cloud platform's instance API calls and reads their replies. An api*
 * function stamps Action, SignatureMethod and Version into its argument map through withArgs,
 * which works on a plain map directly or on gAPIConfig under its lock. callWith then adds Domain,
 * Timestamp and Nonce, copies the map and checks the required arguments, and getSrcReqStr and
 * computeHmac256 turn that copy into a signed URL. The reply is decoded and its Response.Error is
 * made a failure, with the instance-state errors of ExitLiveMigrateInstance handled apart. Every
 * wait goes through cloudTimeout, which an environment variable can only shorten.
 */
#include "cloudapi/cloud_api.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "base/text.h"
#include "cloudapi/state.h"
#include "config/files.h"
#include "config/proxy.h"
#include "config/state.h"
#include "logging/console.h"
#include "logging/log.h"
#include "transport/http.h"

namespace lumaport::cloudapi {

namespace {

using logging::logError;

// Arguments every call must carry; SecretKey is among them, although getSrcReqStr keeps it out of
// the query and callWith uses it only as the HMAC key.
const std::vector<std::string> gPublicArgs = {"Action", "SecretId",        "SecretKey",
                                              "Region", "SignatureMethod", "Version"};

// What an action needs besides the public arguments; an action not listed, an empty one included,
// needs the public ones alone.
const std::map<std::string, std::vector<std::string>> actionArgs = {
    {"LiveMigrateInstance", {"ClientVersion", "InstanceId"}},
    {"ExitLiveMigrateInstance", {"InstanceId"}},
    {"DescribeInstances", {}},
};

// Test runs whose subject is not a time-out shorten the cloud's waits with
// this variable (whole seconds, 1 to 60). It only ever shortens them, and a
// run that has it says so on the console and in the log, so that it cannot
// change a production run unnoticed.
constexpr const char* kTimeoutVariable = "LUMAPORT_CLOUD_TIMEOUT";

// Only one or two digits pass the text check, so "600" or "-5" are refused before stoll. "5" gives
// 5, while "0", "00" and anything above transport::gDefaultHTTPTimeout fail the range check and
// leave the usual waits.
std::optional<std::int64_t> readShortenedTimeout() {
    const char* text = std::getenv(kTimeoutVariable);
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string value(text);
    std::int64_t seconds = 0;
    const bool digits = !value.empty() && value.size() <= 2 &&
                        std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
    if (digits) {
        seconds = std::stoll(value);
    }
    if (seconds < 1 || seconds > transport::gDefaultHTTPTimeout) {
        logError("%s=%s is ignored: not a number of seconds from 1 to 60.", kTimeoutVariable, value);
        return std::nullopt;
    }
    logError("%s shortens every cloud API wait to %d s.", kTimeoutVariable, seconds);
    logging::printConsoleWarn("%s shortens every cloud API wait to %d s.", kTimeoutVariable, seconds);
    return seconds;
}

std::int64_t cloudTimeout(std::int64_t usual) {
    // The variable is read, and its warning given, once per process on the first call. With it at
    // 5, cloudTimeout(10) gives 5; with it at 30, it still gives 10.
    static const std::optional<std::int64_t> shortened = readShortenedTimeout();
    return shortened ? std::min(*shortened, usual) : usual;
}

constexpr const char* kApiVersion = "2017-03-12";
constexpr const char* kSignatureMethod = "HmacSHA256";

// ExitLiveMigrateInstance may be handed gAPIConfig itself; a failure
// clean-up in another task may copy it at the same time, so its changes are
// made under its lock. Other calls work on their own maps.
template <class F>
decltype(auto) withArgs(config::StrMap& args, F&& f) {
    return f(args);
}

template <class F>
decltype(auto) withArgs(Guarded<config::StrMap>& args, F&& f) {
    // The map that callWith's function returns comes back through update, so the request is a copy
    // taken under the lock, and the HTTP exchange works on that copy.
    return args.update(std::forward<F>(f));
}

template <class ArgMap>
Result<config::Tree> callWith(ArgMap& args);

template <class ArgMap>
Result<config::Tree> callAction(const char* action, ArgMap& args) {
    // Written before callWith so that checkArg finds them and they are signed; any value already
    // under these keys is overwritten.
    withArgs(args, [action](config::StrMap& a) {
        a["Action"] = action;
        a["SignatureMethod"] = kSignatureMethod;
        a["Version"] = kApiVersion;
    });
    return callWith(args);
}

std::string replaceAll(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

// The escaping of a query component: unreserved bytes stay, a blank becomes
// "+", everything else a %XX escape.
std::string queryEscape(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // c is unsigned, so c >> 4 is 0 to 15: '/' (0x2F) becomes "%2F".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string nonce() {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Each call seeds a fresh generator from the wall clock in nanoseconds and writes one value
    // from 0 to the largest int64 in decimal.
    std::mt19937_64 generator(static_cast<std::uint64_t>(nanos));
    std::uniform_int_distribution<std::int64_t> draw(0, std::numeric_limits<std::int64_t>::max());
    return std::to_string(draw(generator));
}

std::string valueOr(const config::StrMap& args, const std::string& key) {
    const auto it = args.find(key);
    return it == args.end() ? std::string() : it->second;
}

}  // namespace

config::StrMap copyAPIConfig() { return gAPIConfig.copy(); }

void replaceAPIConfig(config::StrMap values) { gAPIConfig.replace(std::move(values)); }

void setAPIConfigValue(const std::string& key, const std::string& value) {
    gAPIConfig.update([&](config::StrMap& map) { map[key] = value; });
}

Result<config::Tree> apiDescribeInstances(config::StrMap& args) { return callAction("DescribeInstances", args); }

Result<config::Tree> apiLiveMigrateInstance(config::StrMap& args) { return callAction("LiveMigrateInstance", args); }

Result<config::Tree> apiExitLiveMigrateInstance(config::StrMap& args) {
    return callAction("ExitLiveMigrateInstance", args);
}

Result<config::Tree> apiExitLiveMigrateInstance(Guarded<config::StrMap>& args) {
    return callAction("ExitLiveMigrateInstance", args);
}

Result<config::Tree> callCloudAPI(config::StrMap& args) { return callWith(args); }

namespace {

template <class ArgMap>
Result<config::Tree> callWith(ArgMap& args) {
    const std::string relay = config::gClientConfig.read([](const config::Tree& tree) {
        config::getObject(tree, "Client.Api");
        return config::getString(tree, "Client.Api.ProxyApiSvr");
    });
    const config::StrMap request = withArgs(args, [&relay](config::StrMap& a) {
        // An empty relay leaves a Domain already in the map in place, such as one added by an
        // earlier call on the same map.
        if (!relay.empty()) {
            a["Domain"] = relay;
        }
        // Timestamp is whole seconds since the epoch. It and Nonce stay in the caller's map and
        // are signed with the rest.
        a["Timestamp"] = std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        a["Nonce"] = nonce();
        return a;
    });

    const std::string action = valueOr(request, "Action");
    if (!checkArg(action, request)) {
        return Result<config::Tree>::failure("miss necessary args");
    }
    const auto [toSign, url] = getSrcReqStr(request);
    // The signature, already escaped by computeHmac256, is appended after the query it was
    // computed over; SecretKey signs but never appears in the URL.
    const std::string signedUrl = url + "&Signature=" + computeHmac256(toSign, valueOr(request, "SecretKey"));

    const auto reply =
        transport::get(signedUrl, cloudTimeout(transport::gDefaultHTTPTimeout), config::readProxySettings);
    if (!reply.ok()) {
        logError("Call CloudAPI[%s] failed: %s", action, *reply.err);
        return Result<config::Tree>{{}, reply.err};
    }
    auto decoded = config::decode(reply.value);
    if (!decoded.ok()) {
        logError("Decode CloudAPI[%s] response failed: %s", action, *decoded.err);
        return decoded;
    }
    const config::Tree& tree = decoded.value;
    config::getObject(tree, "Response");
    const config::Tree* error = config::lookup(tree, "Response.Error");
    if (error == nullptr || error->is_null()) {
        return decoded;
    }
    config::getObject(tree, "Response.Error");
    const std::string message = config::getString(tree, "Response.Error.Message");
    if (action == "ExitLiveMigrateInstance") {
        const std::string code = config::getString(tree, "Response.Error.Code");
        // Leaving migration mode is refused while the instance is still
        // entering it; in any other state it has nothing left to leave.
        if (code.rfind("UnsupportedOperation.InstanceState", 0) == 0) {
            if (message.find("ENTER_SERVICE_LIVE_MIGRATE") != std::string::npos) {
                return Result<config::Tree>::failure("entering migration mode");
            }
            // Any other instance-state refusal counts as done: the decoded reply goes back as a
            // success, Response.Error included.
            return decoded;
        }
    }
    const std::string line = formatMessage("Check CloudAPI[%s] response failed: %s", Args{action, message});
    logError("%s", line);
    return Result<config::Tree>::failure(line);
}

}  // namespace

std::pair<std::string, std::string> getSrcReqStr(const config::StrMap& args) {
    std::string query;
    // The map is ordered by the keys as written, "_" included, which is the
    // order the platform signs in.
    for (const auto& [key, value] : args) {
        // SecretKey is the signing key rather than a request argument, and Domain only picks the
        // host, so neither is signed nor sent.
        if (key == "SecretKey" || key == "Domain") {
            continue;
        }
        if (!query.empty()) {
            query += '&';
        }
        // A key "Key_1" is written "Key.1", and each blank in a value becomes "-"; values are not
        // percent-escaped.
        query += replaceAll(key, '_', '.') + "=" + replaceAll(value, ' ', '-');
    }
    const std::string domain = valueOr(args, "Domain");
    if (!domain.empty()) {
        // With a relay, the string to sign names the internal API host while the request goes over
        // plain HTTP to the relay; without one, both name the public host and the request uses
        // HTTPS.
        return {std::string("GET") + kInternalApiHost + "/?" + query, "http://" + domain + "/?" + query};
    }
    return {std::string("GET") + kPublicApiHost + "/?" + query,
            std::string("https://") + kPublicApiHost + "/?" + query};
}

std::string computeHmac256(const std::string& message, const std::string& secret) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
    // The SHA-256 digest is 32 bytes, which Base64 writes as 44 characters ending in "=", and
    // queryEscape turns "=", "+" and "/" into %3D, %2B and %2F.
    return queryEscape(base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size)));
}

bool checkArg(const std::string& action, const config::StrMap& args) {
    std::vector<std::string> unIgnoreArgs;
    // The action's own arguments are checked first, then the public ones; the first missing name
    // is logged and ends the check.
    if (const auto it = actionArgs.find(action); it != actionArgs.end()) {
        unIgnoreArgs = it->second;
    }
    unIgnoreArgs.insert(unIgnoreArgs.end(), gPublicArgs.begin(), gPublicArgs.end());
    for (const std::string& name : unIgnoreArgs) {
        if (!config::contain(name, args)) {
            logError("Cannot ignore args: %s.", name);
            return false;
        }
    }
    return true;
}

bool checkAtIntranet() {
    // Any failed request to the public host within cloudTimeout(10) seconds counts as being on the
    // intranet, whatever the cause.
    return !transport::get(std::string("https://") + kPublicApiHost, cloudTimeout(10), config::readProxySettings).ok();
}

}  // namespace lumaport::cloudapi
