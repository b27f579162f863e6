/*
 * Sends JSON commands to the worker agent at Client.Rsync.RemoteIp over http, with proxy settings
 * from config::readProxySettings. Each api function builds an object with a Command member and
 * hands it to callApi. callApi posts the compact encoding, decodes the reply and accepts it only
 * when Status is the string "SUCCESS". Failures are logged under the command's name and returned
 * as errors; apiWaitRemoteServer instead sends a GET and checks for the ready message. The
 * configurations are read again on each call.
 */
#include "transport/worker_api.h"

#include "config/files.h"
#include "config/json_encode.h"
#include "config/proxy.h"
#include "config/state.h"
#include "logging/log.h"
#include "transport/http.h"

namespace lumaport::transport {

using config::gClientConfig;
using config::gUserConfig;
using config::Tree;

namespace {

// Seconds: one for the readiness probe, five for prepare and transmitted_size; init_server and
// after_sync take the caller's timeout.
constexpr std::int64_t kProbeTimeout = 1;
constexpr std::int64_t kShortCommandTimeout = 5;
// The worker's protocol version, not the program's.
constexpr const char* kWorkerClientVersion = "2";

std::string workerUrl() { return "http://" + gClientConfig.getString("Client.Rsync.RemoteIp"); }

// The refusal text for any Message: a string as it stands, anything else
// (absent included) as JSON text, so the user sees what the agent sent.
std::string messageText(const Tree& reply) {
    // An absent Message reads "null", so the line shows it as a JSON null.
    const auto it = reply.find("Message");
    if (it == reply.end()) {
        return "null";
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    return config::encodeCompact(*it);
}

// Used only for log lines: absent gives "", a non-string is shown as JSON.
std::string commandName(const Tree& dataMap) {
    const auto it = dataMap.find("Command");
    if (it == dataMap.end()) {
        return "";
    }
    return it->is_string() ? it->get<std::string>() : config::encodeCompact(*it);
}

// transmitted_size is asked every second during the transfer; its failures
// would flood the log at error level.
void logFailure(const std::string& command, const std::string& line) {
    if (command == "transmitted_size") {
        logging::logDebug(line);
    } else {
        logging::logError(line);
    }
}

// A missing or null Target or Target.CloudInit means false before the flag is read; an absent flag
// is false as well.
bool disableCloudInitNetwork() {
    return gClientConfig.read([](const Tree& t) {
        const Tree* target = config::lookup(t, "Target");
        if (target == nullptr || target->is_null()) {
            return false;
        }
        config::getObject(t, "Target");
        const Tree* cloudInit = config::lookup(t, "Target.CloudInit");
        if (cloudInit == nullptr || cloudInit->is_null()) {
            return false;
        }
        config::getObject(t, "Target.CloudInit");
        return config::optBool(t, "Target.CloudInit.DisableCloudInitNetwork").value_or(false);
    });
}

}  // namespace

Status apiWaitRemoteServer() {
    // A one-second GET; a transport or decode error is returned as the Status.
    const Result<std::string> reply = get(workerUrl(), kProbeTimeout, config::readProxySettings);
    if (!reply.ok()) {
        return reply.err;
    }
    const Result<Tree> tree = config::decode(reply.value);
    if (!tree.ok()) {
        return tree.err;
    }
    // Any other Message, even one differing only in case, is "bad echo".
    if (config::getString(tree.value, "Message") != "server is ready!") {
        return Error{"bad echo"};
    }
    return std::nullopt;
}

Result<Tree> callApi(const Tree& dataMap, std::int64_t timeoutSeconds) {
    const std::string url = workerUrl();
    const std::string command = commandName(dataMap);
    const Result<std::string> reply =
        post(url, config::encodeCompact(dataMap), timeoutSeconds, config::readProxySettings);
    if (!reply.ok()) {
        logFailure(command, formatMessage("Call API[%s] failed: %s", {command, reply.err}));
        return Result<Tree>{Tree(), reply.err};
    }
    Result<Tree> tree = config::decode(reply.value);
    if (!tree.ok()) {
        logFailure(command, formatMessage("Decode API[%s] response failed: %s", {command, tree.err}));
        return Result<Tree>{Tree(), tree.err};
    }
    // A missing, non-string or different Status all fail; on success the whole decoded reply is
    // returned.
    const auto status = tree.value.find("Status");
    if (status != tree.value.end() && status->is_string() && status->get<std::string>() == "SUCCESS") {
        return tree;
    }
    const std::string line = formatMessage("Check API[%s] response failed: %s.", {command, messageText(tree.value)});
    logFailure(command, line);
    // The error carries the same text as the logged line.
    return Result<Tree>::failure(line);
}

Result<Tree> apiPrepare() {
    Tree body = Tree::object();
    body["Command"] = "prepare";
    body["DiskId"] = "0";
    body["InstanceId"] = gUserConfig.getString("InstanceId");
    return callApi(body, kShortCommandTimeout);
}

Result<Tree> apiInitRemoteRsyncServer(std::int64_t timeoutSeconds, const SourceFacts& facts) {
    const Tree& dataDisks = facts.dataDisks;
    Tree body = Tree::object();
    body["ClientVersion"] = kWorkerClientVersion;
    body["Command"] = "init_server";
    // An empty or non-array list of data disks is sent as null.
    body["DataDisk"] = dataDisks.is_array() && !dataDisks.empty() ? dataDisks : Tree();
    body["FileSystemType"] = facts.rootFileSystemType;
    body["Formart"] = gUserConfig.getString("Formart");
    body["InstanceId"] = gUserConfig.getString("InstanceId");
    body["P2VType"] = "file";
    body["Password"] = gClientConfig.getString("Client.Rsync.Password");
    body["Size"] = facts.diskSize;
    return callApi(body, timeoutSeconds);
}

Result<Tree> apiGetTransmittedSize() {
    Tree body = Tree::object();
    body["Command"] = "transmitted_size";
    return callApi(body, kShortCommandTimeout);
}

Result<Tree> apiAfterSync(std::int64_t timeoutSeconds, const std::string& kernelVersion) {
    Tree body = Tree::object();
    body["ClientVersion"] = kWorkerClientVersion;
    body["Command"] = "after_sync";
    // The member is sent only when true; otherwise it is absent rather than false.
    if (disableCloudInitNetwork()) {
        body["DisableCloudInitNetwork"] = true;
    }
    body["Version"] = kernelVersion;
    return callApi(body, timeoutSeconds);
}

}  // namespace lumaport::transport
