/*
 * Makes every check a migration run would make before it enters migration mode, reporting each as
 * ok, warning or blocker rather than stopping at the first. preflightRun goes in a fixed order:
 * the launch mode from a first read of client.json, then root, the lock and the log file. Next it
 * loads user.json and client.json into the shared configs and checks member types against the key
 * rules. A file that fails to load, a wrong type, a failed chdir or an invalid kind returns early.
 * The rest report through one Report, whose finish gives status 0 or 2: program files, finished
 * migration, source, target, network, environment, rsync and hook scripts.
 */
#include "main/preflight_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>

#include "base/fault.h"
#include "base/format.h"
#include "base/units.h"
#include "cloudapi/cloud_api.h"
#include "config/files.h"
#include "config/state.h"
#include "config/validate.h"
#include "inspect/checks.h"
#include "inspect/state.h"
#include "inspect/system_facts.h"
#include "logging/console.h"
#include "main/capacity.h"
#include "main/copied_mounts.h"
#include "main/finished.h"
#include "main/preflight.h"
#include "main/program_files.h"
#include "main/startup.h"
#include "process/command.h"
#include "process/lock.h"
#include "record/fields.h"
#include "transfer/compression.h"

namespace lumaport::run {

using namespace logging;

namespace {

// humanSize takes bytes: gFsSize is in KiB and the record's disk sizes are in GiB, so 20 GiB
// becomes 21474836480 bytes.
constexpr double kBytesPerKiB = 1024;
constexpr double kBytesPerGiB = 1024.0 * 1024 * 1024;

// The lines of the checks: a blocker is printed as an error when it happens
// and listed again at the end.
class Report {
public:
    void ok(const std::string& line) { printConsoleInfo("%s", line); }
    void warn(const std::string& line) { printConsoleWarn("%s", line); }
    // Printed at once and kept for the summary that finish prints.
    void block(const std::string& line) {
        printConsoleError("%s", line);
        blockers_.push_back(line);
    }
    // A blocker whose check has printed its own line.
    void blocked(const std::string& line) { blockers_.push_back(line); }

    // Runs one check; a fault in it (a value of the wrong type) blocks.
    template <class Check>
    void guarded(Check check) {
        // Lines the check printed before its fault stay; the fault adds one blocker, and later
        // checks still run.
        try {
            check();
        } catch (const std::exception& fault) {
            block(formatMessage("Something wrong happened: %v", Args{std::string(fault.what())}));
        }
    }

    // Warnings never change the status; only blockers give 2.
    int finish() const {
        if (blockers_.empty()) {
            printConsoleInfo("Ready to migrate.");
            return 0;
        }
        printConsoleError("Not ready to migrate; what blocks:");
        for (const auto& line : blockers_) {
            printConsoleError("  %s", line);
        }
        return 2;
    }

private:
    std::vector<std::string> blockers_;
};

// The JSON types a key rule can demand.
enum class Kind { object, text, number, boolean };

// `path` is dotted from the file's root; `required` reports an absent member only when its parent
// object exists.
struct KeyRule {
    const char* path;
    Kind kind;
    bool required;
};

// What the workflows, the transfer and the clean-ups read after the
// validation of start-up, when a wrong type would end the run late.
constexpr KeyRule kClientKeys[] = {
    {"Client.Extra", Kind::object, true},
    {"Client.Extra.Daemon", Kind::boolean, false},
    {"Client.Extra.IgnoreCheck", Kind::boolean, true},
    {"Client.Api", Kind::object, true},
    {"Client.Api.ProxyApiSvr", Kind::text, true},
    {"Client.Api.SkipAfterSync", Kind::boolean, false},
    {"Client.Api.SkipExit", Kind::boolean, false},
    {"Client.Rsync.RemoteIp", Kind::text, false},
    {"Client.Rsync.Password", Kind::text, false},
    {"Client.Rsync.BandwidthLimit", Kind::text, false},
    {"Client.Rsync.Checksum", Kind::boolean, false},
    {"Client.Rsync.Count", Kind::number, false},
    {"Client.Rsync.Scripts", Kind::object, true},
    {"Client.Rsync.Scripts.PreScript", Kind::text, false},
    {"Client.Rsync.Scripts.PostScript", Kind::text, false},
    {"Client.Rsync.Scripts.StopOnFailure", Kind::boolean, false},
    {"Migrate", Kind::object, true},
    {"Migrate.Stage", Kind::text, false},
    {"Migrate.State", Kind::text, false},
    {"Migrate.Result", Kind::text, false},
    {"Migrate.Progress", Kind::number, false},
    {"Target", Kind::object, false},
    {"Target.CloudInit", Kind::object, false},
    {"Target.CloudInit.DisableCloudInitNetwork", Kind::boolean, false},
};

// The worker's initialisation sends it as a text.
constexpr KeyRule kUserKeys[] = {
    {"Formart", Kind::text, false},
};

// The words that follow "must be" in a problem line.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::object:
            return "an object";
        case Kind::text:
            return "a text";
        case Kind::number:
            return "a number";
        case Kind::boolean:
            return "true or false";
    }
    // Reached by none of the four kinds; keeps every path returning.
    return "";
}

bool hasKind(const config::Tree& value, Kind kind) {
    switch (kind) {
        case Kind::object:
            return value.is_object();
        case Kind::text:
            return value.is_string();
        case Kind::number:
            return value.is_number();
        case Kind::boolean:
            return value.is_boolean();
    }
    return false;
}

// The member at a dotted path; nullptr when it or a parent is absent or a
// parent is no object (that parent's own rule reports it).
const config::Tree* memberAt(const config::Tree& root, std::string_view path) {
    // Takes one dotted segment per pass: "Client.Rsync.Count" looks up Client, then Rsync, then
    // Count.
    const config::Tree* node = &root;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        const std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        // A non-object node ends the walk, e.g. Client.Rsync set to a text.
        if (!node->is_object() || !node->contains(key)) {
            return nullptr;
        }
        node = &(*node)[key];
        if (dot == std::string_view::npos) {
            return node;
        }
        start = dot + 1;
    }
}

// A top-level path such as "Migrate" has the root as its parent, so a required top-level member is
// reported whenever it is absent.
bool parentPresent(const config::Tree& root, std::string_view path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        return true;
    }
    const config::Tree* parent = memberAt(root, path.substr(0, dot));
    return parent != nullptr && parent->is_object();
}

// Where the log goes, checked without creating or changing it.
Status checkLogFile(const std::string& path) {
    // As the run opens it: never through a link, only a regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    // Opened without O_CREAT, so a missing file is not created; O_NONBLOCK keeps a FIFO without a
    // reader from blocking the open.
    if (fd >= 0) {
        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        ::close(fd);
        // A FIFO or device that opens is still refused here.
        return regular ? std::nullopt : fail(path + " is not a regular file");
    }
    // With O_NOFOLLOW, a link at the last component makes open fail with ELOOP.
    if (errno == ELOOP) {
        return fail(path + " is a symbolic link");
    }
    // ENOENT means the run would create the file; any other error, such as EACCES, blocks with its
    // text.
    if (errno != ENOENT) {
        return fail(std::strerror(errno));
    }
    // A bare name such as "log" has an empty parent, which means the current folder.
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) {
        dir = ".";
    }
    // Creating the file needs write and search permission on its folder.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return fail(std::strerror(errno));
    }
    return std::nullopt;
}

// Returns whether the file loaded and passed its check; every failure is reported as a blocker.
template <class Check>
bool loadFile(Report& r, const char* name, Result<config::Tree> (*read)(), config::LockedTree& into, Check check) {
    auto tree = read();
    if (!tree.ok()) {
        r.block(formatMessage("Load %s failed: %s.", Args{std::string(name), tree.err->text}));
        return false;
    }
    // The tree goes into the shared config before the check, because the check reads it from
    // there; a failed check leaves it loaded.
    into.replace(std::move(tree.value));
    try {
        if (Status bad = check()) {
            r.block(formatMessage("Load %s failed: %s.", Args{std::string(name), bad->text}));
            return false;
        }
    } catch (const UnexpectedFault& fault) {
        r.block(formatMessage("Check %s failed: %s.", Args{std::string(name), std::string(fault.what())}));
        return false;
    }
    r.ok(formatMessage("Load %s successfully.", Args{std::string(name)}));
    return true;
}

void checkSource(Report& r) {
    r.guarded([&] {
        inspect::gSysInfo = inspect::getSystemInfo();
        r.ok(formatMessage("Source system: %s %s.",
                           Args{inspect::gSysInfo["SysInfo.OsType"], inspect::gSysInfo["SysInfo.OsVersion"]}));
        // Sets gFsSize, which checkTarget logs and passes to diskFits, so the source must be
        // checked before the target.
        setFileSystemSize();
        r.ok(gFsSize != 0 ? "Used size of the root file system: " + humanSize(gFsSize * kBytesPerKiB) + "."
                          : std::string("The used size of the root file system cannot be measured."));
    });
}

void checkTargetInstance(Report& r) {
    r.guarded([&] {
        const TargetCheck check = checkTarget();
        if (check.refusal) {
            // Only the console line of the refusal is reported; its log line is not used here.
            r.block(check.refusal->console);
            return;
        }
        const config::Tree& record = *check.record;
        const config::Tree* disks = config::lookup(record, "DataDisks");
        r.ok(formatMessage("Target %s is %s, system disk %s, %v data disk(s).",
                           Args{config::gUserConfig.getString("InstanceId"), config::getString(record, "InstanceState"),
                                humanSize(config::getNumber(record, "SystemDisk.DiskSize") * kBytesPerGiB),
                                disks != nullptr && disks->is_array() ? disks->size() : std::size_t{0}}));
        for (const auto& warning : capacityWarnings(check.fits)) {
            r.warn(warning);
        }
    });
}

// The fatal checks of the source as the run makes them; `blocking` false
// when the run skips them.
void checkEnvironment(Report& r, bool blocking) {
    // When not blocking, every check still runs and prints its ok line, but failures are neither
    // reported nor listed.
    if (!blocking) {
        r.ok(
            "The run skips the environment checks (Client.Extra.IgnoreCheck is true, or this stage makes none); "
            "what they find below blocks nothing.");
    }
    // The decompressed kernel configuration is not copied into the folder.
    inspect::systemPaths().kernelConfigCopy.clear();
    // Listed with the words of its console line.
    const auto fatal = [&](Status failed, const char* okLine, const char* consoleLine = nullptr) {
        if (!failed) {
            r.ok(okLine);
        } else if (blocking) {
            // blocked rather than block: the check printed its own line; `consoleLine`, when
            // given, replaces the failure text in the summary.
            r.blocked(consoleLine != nullptr ? std::string(consoleLine) : failed->text);
        }
    };
    r.guarded([&] {
        fatal(inspect::checkSelinux(), "Check SELinux ok.");
        // The boot mode is only reported.
        r.ok(inspect::checkUEFI() ? "System installed in UEFI mode." : "System installed in legacy mode.");
        fatal(inspect::checkGrub(), "Check grub ok.", "Cannot find grub-install or grub2-install.");
        fatal(inspect::checkVirtio(), "Check virtio ok.");
        // Its result is not looked at.
        inspect::checkExt3();
        fatal(inspect::checkRsync(), "Check rsync ok.");
    });
}

void checkRsyncFeatures(Report& r) {
    // A missing rsync is left to checkRsync in checkEnvironment.
    if (!process::commandExist("rsync")) {
        return;
    }
    const process::ExecResult version = process::executeDefault("rsync", {"--version"}, process::Verbosity::quiet);
    // A failing `rsync --version` is parsed as empty text.
    const transfer::RsyncTools tools = transfer::parseRsyncVersion(version.exitCode == 0 ? version.out : "");
    bool missing = false;
    for (auto [flag, what] :
         {std::pair{tools.acls, "ACLs (-A)"}, std::pair{tools.xattrs, "extended attributes (-X)"}}) {
        // Each missing feature is its own blocker; the ok line prints only when both are present.
        if (flag == false) {
            r.block(formatMessage("The local rsync %s has no support for %s, which the copy uses.",
                                  Args{tools.version, std::string(what)}));
            missing = true;
        }
    }
    if (!missing) {
        r.ok(formatMessage("Local rsync %s, with ACLs (-A) and extended attributes (-X).", Args{tools.version}));
    }
}

void checkHookScripts(Report& r) {
    for (auto [key, word] : {std::pair{"PreScript", "pre-script"}, std::pair{"PostScript", "post-script"}}) {
        const auto path = config::gClientConfig.optString(std::string("Client.Rsync.Scripts.") + key);
        // An unset or empty path means there is no script to check.
        if (!path || path->empty()) {
            continue;
        }
        struct stat st {};
        std::string problem;
        // stat follows links, so a link to a readable regular file passes.
        if (::stat(path->c_str(), &st) != 0) {
            problem = std::strerror(errno);
        } else if (!S_ISREG(st.st_mode)) {
            problem = "not a regular file";
        } else if (::access(path->c_str(), R_OK) != 0) {
            problem = std::strerror(errno);
        }
        if (problem.empty()) {
            r.ok(formatMessage("The %s %s is there for sh to run.", Args{std::string(word), *path}));
        } else {
            r.block(formatMessage("The %s[%s] cannot be run: %s.", Args{std::string(word), *path, problem}));
        }
    }
}

}  // namespace

namespace {

template <std::size_t N>
std::vector<std::string> keyProblems(const config::Tree& client, const KeyRule (&rules)[N], const std::string& file) {
    std::vector<std::string> problems;
    for (const KeyRule& rule : rules) {
        const config::Tree* value = memberAt(client, rule.path);
        // A null member counts as absent.
        if (value == nullptr || value->is_null()) {
            // E.g. Client.Extra.IgnoreCheck missing while Client.Extra is an object is reported;
            // with Client.Extra absent, only Client.Extra is reported.
            if (rule.required && parentPresent(client, rule.path)) {
                problems.push_back(
                    formatMessage("`%s` is missing in %s; a run needs it.", Args{std::string(rule.path), file}));
            }
            continue;
        }
        if (!hasKind(*value, rule.kind)) {
            problems.push_back(formatMessage(
                "`%s` in %s must be %s, not %s.",
                Args{std::string(rule.path), file, std::string(kindName(rule.kind)), config::typeName(value)}));
        }
    }
    return problems;
}

}  // namespace

std::vector<std::string> clientKeyProblems(const config::Tree& client) {
    return keyProblems(client, kClientKeys, "client.json");
}

std::vector<std::string> userKeyProblems(const config::Tree& user) { return keyProblems(user, kUserKeys, "user.json"); }

int preflightRun(const Options& options) {
    printConsoleStage("Pre-flight of lumaport %s: checks only, nothing is changed", clientVersion);
    Report r;

    // This first read gives the launch mode before loadFile replaces gClientConfig; if it fails,
    // that blocks but the checks go on.
    auto launch = config::readClientConfig();
    std::optional<double> mode;
    if (!launch.ok()) {
        r.block(formatMessage("Load client.json failed: %s.", Args{launch.err->text}));
    } else {
        mode = launchMode(launch.value);
    }
    if (inspect::effectiveUserId() != 0) {
        r.block("Please run in root permission.");
    } else {
        r.ok("Running as root.");
    }
    if (process::lockFree()) {
        r.ok("No other lumaport is running.");
    } else {
        r.block("Other lumaport are running.");
    }

    // Set before the log path, whose default is "log" in the program folder.
    gCurDir = programDirectory();
    const std::string logFile = options.logFile.empty() ? gCurDir + "/log" : options.logFile;
    if (Status bad = checkLogFile(logFile)) {
        r.block(formatMessage("Open log file[%s] failed: %s.", Args{logFile, bad->text}));
    } else {
        r.ok(formatMessage("The log file %s can be written.", Args{logFile}));
    }
    // A failed chdir ends the checks at once.
    if (::chdir(gCurDir.c_str()) != 0) {
        r.block("Chdir failed.");
        return r.finish();
    }

    // Both loads run even when the first fails, so each file reports its own failure.
    const bool userLoaded = loadFile(r, "user.json", config::readUserConfig, config::gUserConfig,
                                     [] { return config::checkUserConfig(inspect::isMountPoint); });
    const bool clientLoaded =
        loadFile(r, "client.json", config::readClientConfig, config::gClientConfig, config::checkClientConfig);
    // Types are checked only when both files loaded, on copies of the shared trees.
    bool keysRight = clientLoaded && userLoaded;
    if (keysRight) {
        auto problems = userKeyProblems(config::gUserConfig.copy());
        for (auto& problem : clientKeyProblems(config::gClientConfig.copy())) {
            problems.push_back(std::move(problem));
        }
        for (const auto& problem : problems) {
            r.block(problem);
        }
        // Any problem line clears keysRight, which stops the run below.
        keysRight = problems.empty();
        if (keysRight) {
            r.ok("Every member of both files has the type a run reads.");
        }
    }
    // A client.json that failed to load stops here too, because keysRight is then false.
    if (!userLoaded || !keysRight) {
        return r.finish();
    }
    // /proc/self/exe names this running program.
    if (Status unsafe = checkProgramFiles(gCurDir, "/proc/self/exe", Purpose::migrate)) {
        r.block(unsafe->text);
    } else {
        r.ok("The program's folder, files and hook scripts are writable by root only.");
    }
    if (auto readable = readableCredentialWarning(gCurDir)) {
        r.warn(*readable);
    }
    // Called before any check that asks the cloud.
    setAPIConfig();
    setProxyFlags();

    // Needs the mode from the first read; skipped when that read failed.
    if (mode) {
        if (auto refusal = finishedMigrationRefusal(gCurDir, *mode)) {
            r.block(*refusal);
        }
    }
    const auto kind = record::migrationKind(config::gClientConfig.copy());
    if (!kind) {
        // The message names Migrate.Stage in mode 1 and Client.Net.Mode otherwise.
        r.block(config::gClientConfig.getNumber("Client.Net.Mode") == 1
                    ? "`Migrate.Stage` in client.json is invalid."
                    : "`Client.Net.Mode` in client.json is invalid.");
        return r.finish();
    }
    r.ok(
        formatMessage("Run: %s, Client.Net.Mode %v.", Args{*kind, config::gClientConfig.getNumber("Client.Net.Mode")}));

    checkSource(r);
    checkTargetInstance(r);
    // stage2 makes no network check.
    const bool online = *kind == "migrate";
    if (online || *kind == "stage1" || *kind == "stage3") {
        r.guarded([&] {
            // A true result means the cloud API could not be reached, which blocks.
            if (cloudapi::checkAtIntranet()) {
                r.block("Check network failed: cannot call CloudAPI.");
            } else {
                r.ok("Check network ok.");
            }
        });
    }
    // The same kinds that copiesThisMachine counts as copying.
    const bool copies = online || *kind == "stage2";
    // Environment failures block only for copying runs without IgnoreCheck; stage1 and stage3 run
    // the checks for information only.
    checkEnvironment(r, copies && !config::gClientConfig.getBool("Client.Extra.IgnoreCheck"));
    if (copies) {
        checkRsyncFeatures(r);
        checkHookScripts(r);
        r.guarded([&] {
            // Mount warnings inform and never block.
            const auto warnings = copiedMountWarnings(gCurDir);
            for (const auto& warning : warnings) {
                r.warn(warning);
            }
            if (warnings.empty()) {
                r.ok("No network, FUSE or memory file system under the copied tree.");
            }
        });
    }
    return r.finish();
}

}  // namespace lumaport::run
