/*
 * Wraps the cloud API calls that put the target instance into migration mode, take it out, and
 * read its state. liveMigrateInstance leaves the rsync password and remote address in the client
 * configuration for the transfer, and isServiceLiveMigrateMode builds on describeInstances.
 * Failures of the network check and of the entry call end the run through failedClean, while the
 * other calls return their errors.
 */
#include "procedures/instance.h"

#include "cloudapi/cloud_api.h"
#include "cloudapi/state.h"
#include "config/state.h"
#include "inspect/state.h"
#include "inspect/system_facts.h"
#include "logging/console.h"
#include "logging/log.h"
#include "procedures/cleanup.h"

namespace lumaport::procedures {

using namespace logging;

namespace {

const char* const kLiveMigrateState = "SERVICE_LIVE_MIGRATE";

}  // namespace

void checkNetwork() {
    logInfo("Check network...");
    // A true answer means the API cannot be reached from here; failedClean does not return, so the
    // success log line follows only the other answer.
    if (cloudapi::checkAtIntranet()) {
        printConsoleError("Check network failed: cannot call CloudAPI.");
        logError("Call CloudAPI failed: network is intranet.");
        failedClean(2);
    }
    logInfo("Check network successfully.");
}

void liveMigrateInstance() {
    logInfo("Start calling CloudAPI[liveMigrateInstance]...");
    // The request carries the API settings merged with the collected system facts; in every mode
    // except 0 the platform is told to skip its own connectivity check.
    config::StrMap args = config::megerStrMap(cloudapi::copyAPIConfig(), inspect::gSysInfo);
    args["ClientVersion"] = clientVersion;
    const double mode = config::gClientConfig.getNumber("Client.Net.Mode");
    if (mode != 0) {
        args["IgnoreCheckNetworkConnectivity"] = "True";
    }
    auto reply = cloudapi::apiLiveMigrateInstance(args);
    if (!reply.ok()) {
        logInfo("Call CloudAPI[LiveMigrateInstance] failed.");
        printConsoleError("Call CloudAPI failed.");
        failedClean(3);
    }
    const std::string password = config::getString(reply.value, "Response.Password");
    // Modes 1, 2 and 3 reach the target over the private network and take LanIp; mode 0, mode 4 or
    // any other value takes the public Ip.
    const bool privateAddress = mode == 1 || mode == 2 || mode == 3;
    const std::string remoteIp = config::getString(reply.value, privateAddress ? "Response.LanIp" : "Response.Ip");
    config::gClientConfig.set("Client.Rsync.Password", password);
    config::gClientConfig.set("Client.Rsync.RemoteIp", remoteIp);
    logInfo("Call CloudAPI[liveMigrateInstance] successfully!");
}

Status exitLiveMigrateInstance() {
    logInfo("Start calling CloudAPI[exitLiveMigrateInstance]...");
    std::string result = config::gClientConfig.getString("Migrate.Result");
    // An unset result is reported as a failure. setAPIConfigValue writes into the shared
    // gAPIConfig, so MigrateResult stays there for later calls.
    if (result.empty()) {
        result = "fail";
    }
    cloudapi::setAPIConfigValue("MigrateResult", result);
    auto reply = cloudapi::apiExitLiveMigrateInstance(cloudapi::gAPIConfig);
    if (!reply.ok()) {
        logInfo("Call CloudAPI[exitLiveMigrateInstance] failed.");
        logInfo("Result of migration: %s", result);
        printConsoleError("Call CloudAPI failed.");
        return reply.err;
    }
    logInfo("Call CloudAPI[exitLiveMigrateInstance] successfully!");
    return std::nullopt;
}

Result<std::optional<config::Tree>> describeInstances() {
    using Described = Result<std::optional<config::Tree>>;
    logInfo("Start calling CloudAPI[describeInstances]...");
    // The query asks by list: the copy drops the single InstanceId setting and sends the user's
    // instance id as InstanceIds.0.
    config::StrMap args = cloudapi::copyAPIConfig();
    args["InstanceIds.0"] = config::gUserConfig.getString("InstanceId");
    args.erase("InstanceId");
    auto reply = cloudapi::apiDescribeInstances(args);
    if (!reply.ok()) {
        logInfo("Call CloudAPI[describeInstances] failed.");
        printConsoleError("Call CloudAPI failed.");
        return Described{std::nullopt, reply.err};
    }
    const config::Tree& instances = config::getArray(reply.value, "Response.InstanceSet");
    // An empty set is a success with no record, which callers tell apart from a failed call; only
    // the first record is used.
    if (instances.empty()) {
        return Described::success(std::nullopt);
    }
    return Described::success(instances.front());
}

std::pair<bool, std::string> isServiceLiveMigrateMode() {
    auto described = describeInstances();
    if (!described.ok()) {
        // Unknown state: count it as migration mode so that the clean-up
        // still tries to take the instance out.
        return {true, ""};
    }
    if (!described.value) {
        return {false, ""};
    }
    // Only the exact SERVICE_LIVE_MIGRATE state counts as in mode; any other state comes back
    // false with its text, so callers can spot the entering state.
    const std::string state = config::getString(*described.value, "InstanceState");
    return {state == kLiveMigrateState, state};
}

}  // namespace lumaport::procedures
