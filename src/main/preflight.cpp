/*
 * Decides whether the cloud target instance may receive a migration, and measures what it would
 * receive. checkTarget asks the cloud to describe the instance named in user.json. It then tests,
 * in order, that the call worked, that the instance was found, that its state allows migration,
 * that it has a public address in mode 0, and that enough data disks are attached. It stops at the
 * first refusal. When user.json wants data disks, it sums the used sizes of their mount points and
 * hands them, with gFsSize, to diskFits for runs that copy this machine.
 * validateBeforeStartRunning turns a refusal into an ending error; otherwise it only warns.
 */
#include "main/preflight.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/state.h"
#include "inspect/system_facts.h"
#include "logging/console.h"
#include "logging/log.h"
#include "main/capacity.h"
#include "main/copied_mounts.h"
#include "procedures/cleanup.h"
#include "procedures/instance.h"
#include "record/fields.h"

namespace lumaport::run {

using namespace logging;

namespace {

// The record gives disk sizes in GiB while the logged sizes are in KiB, so a 40 GiB system disk
// logs as 41943040.
constexpr double kKiBPerGiB = 1048576;

// Truncates toward zero for the logs: 2.9 logs as 2 and -2.9 as -2.
std::int64_t whole(double value) { return static_cast<std::int64_t>(std::trunc(value)); }

// Both lines are formatted from the same arguments, so the console and log wordings can differ
// while naming the same value.
template <class... A>
Refusal refusal(std::string_view consoleLine, std::string_view logLine, const A&... args) {
    return {formatMessage(consoleLine, Args{Arg(args)...}), formatMessage(logLine, Args{Arg(args)...})};
}

// An absent or null key counts as an empty list, so a record that omits PublicIpAddresses is
// refused as an empty one would be.
bool isEmptyList(const config::Tree& record, std::string_view key) {
    const config::Tree* node = config::lookup(record, key);
    return node == nullptr || node->is_null() || config::getArray(record, key).empty();
}

// RUNNING and STOPPED pass in every mode.
bool stateAllowsMigration(const std::string& state) {
    if (state == "RUNNING" || state == "STOPPED") {
        return true;
    }
    // Stage 1 of the staged migration leaves the target in migration mode
    // for the runs of stages 2 and 3 on the gateway machine.
    if (state == "SERVICE_LIVE_MIGRATE" && config::gClientConfig.getNumber("Client.Net.Mode") == 1) {
        // A missing or non-text Migrate.Stage reads as an empty string, which does not pass here.
        const auto stage = config::gClientConfig.read([](const config::Tree& t) {
            const config::Tree* s = config::lookup(t, "Migrate.Stage");
            return s != nullptr && s->is_string() ? s->get<std::string>() : std::string();
        });
        if (stage == "stage1" || stage == "stage2") {
            return true;
        }
    }
    // Any other state still passes when client.json records a stopped file transmission, whatever
    // state the instance reports.
    return config::gClientConfig.getString("Migrate.State") == "File Transmission Stopped";
}

// Logs the used size of each data file system; a size that cannot be
// measured is left out of the sum.
double dataFileSystemsSize(const config::Tree& dataDisks, std::vector<std::optional<double>>& measured) {
    double sum = 0;
    for (std::size_t i = 0; i < dataDisks.size(); ++i) {
        const std::string mountPoint = config::getString(dataDisks[i], "MountPoint");
        auto size = inspect::getFsSizeByMountPoint(mountPoint);
        // A size that cannot be measured is logged as 0 just before its error line.
        logInfo("The size of fs[%s] is %v", escapeForTerminal(mountPoint), whole(size.ok() ? size.value : 0));
        // One entry per wanted disk, in DataDisks order, even when measuring fails, so `measured`
        // lines up index by index with `wanted` for diskFits.
        measured.push_back(size.ok() ? std::optional(size.value) : std::nullopt);
        if (!size.ok()) {
            logError("Validate failed: get size of file system %s failed: %s", escapeForTerminal(mountPoint),
                     size.err->text);
            continue;
        }
        sum += size.value;
    }
    return sum;
}

}  // namespace

TargetCheck checkTarget() {
    TargetCheck check;
    auto described = procedures::describeInstances();
    if (!described.ok()) {
        check.refusal = refusal("Call CloudAPI failed.", "Validate failed: cannot call cloud api.");
        return check;
    }
    // The call worked but found no such instance.
    if (!described.value) {
        const std::string id = config::gUserConfig.getString("InstanceId");
        check.refusal =
            refusal("Cannot find remote instance[%v].", "Validate failed: cannot find remote instance %v.", id);
        return check;
    }
    const config::Tree& record = *described.value;
    // Stored from here on, so each later refusal still carries the record.
    check.record = record;

    const std::string state = config::getString(record, "InstanceState");
    if (!stateAllowsMigration(state)) {
        check.refusal = refusal("The current remote instance state[%s] does not allow migration.",
                                "Validate failed: the state of remote instance is %v.", state);
        return check;
    }

    // Only Client.Net.Mode 0 requires a public address on the target.
    if (config::gClientConfig.getNumber("Client.Net.Mode") == 0 && isEmptyList(record, "PublicIpAddresses")) {
        check.refusal = refusal("The public ip address of the remote instance is null.",
                                "Validate failed: the public ip address of the remote instance is null.");
        return check;
    }

    double dataSize = 0;
    std::vector<std::optional<double>> measured;
    // A DataDisks that is absent or null in user.json reads as an empty array, which skips every
    // data-disk check.
    const config::Tree wanted = config::gUserConfig.read([](const config::Tree& t) {
        const config::Tree* disks = config::lookup(t, "DataDisks");
        return disks != nullptr && !disks->is_null() ? config::getArray(t, "DataDisks") : config::Tree::array();
    });
    if (!wanted.empty()) {
        if (isEmptyList(record, "DataDisks")) {
            check.refusal = refusal("No data disk attached on the remote machine.",
                                    "Validate failed: no data disk attached on the remote machine.");
            return check;
        }
        const std::size_t attached = config::getArray(record, "DataDisks").size();
        // More attached disks than wanted passes; fewer is refused, e.g. 2 wanted and 1 attached.
        if (attached < wanted.size()) {
            check.refusal =
                Refusal{"The number of `DataDisks` does not match the number of data disks on the remote machine.",
                        formatMessage("Validate failed: the number of data disks on the remote instance is %v.",
                                      Args{Arg(attached)})};
            return check;
        }
        dataSize = dataFileSystemsSize(wanted, measured);
    }

    // The sizes are logged only when the root file system was measured, i.e. gFsSize is nonzero.
    if (gFsSize != 0) {
        logInfo("The size of data disk on the source machine is %v", whole(dataSize));
        logInfo("The size of system disk on the remote machine is %v",
                whole(config::getNumber(record, "SystemDisk.DiskSize") * kKiBPerGiB));
    }
    // For kinds that do not copy this machine, diskFits is not called and `fits` stays empty.
    if (copiesThisMachine()) {
        check.fits = diskFits(gFsSize, record, wanted, measured);
    }
    return check;
}

// An absent kind compares unequal to both strings, so it counts as not copying.
bool copiesThisMachine() {
    const auto kind = record::migrationKind(config::gClientConfig.copy());
    return kind == "migrate" || kind == "stage2";
}

// A refusal ends the run through failedClean(2) before any warning prints; otherwise capacity
// warnings print, and mount warnings follow only for copying runs.
void validateBeforeStartRunning() {
    const TargetCheck check = checkTarget();
    if (check.refusal) {
        printConsoleError("%s", check.refusal->console);
        logError("%s", check.refusal->log);
        procedures::failedClean(2);
    }
    warnAboutCapacity(check.fits);
    if (copiesThisMachine()) {
        warnAboutCopiedMounts(gCurDir);
    }
}

}  // namespace lumaport::run
