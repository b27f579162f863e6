/*
 * Brings a run from its arguments to loaded configuration. initClient fixes the program directory
 * into gCurDir, opens the log there and moves into that directory. It then loads user.json and
 * client.json and derives the API credentials, system facts, sizes and proxy flags from them. Each
 * file is read, put into its global tree, echoed to the log with its secrets masked in a copy,
 * then validated; a failure on the way is reported on console and log and handed to failedClean
 * with code 1.
 */
#include "main/startup.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "base/fault.h"
#include "cloudapi/cloud_api.h"
#include "config/files.h"
#include "config/json_encode.h"
#include "config/state.h"
#include "config/validate.h"
#include "inspect/state.h"
#include "inspect/system_facts.h"
#include "logging/console.h"
#include "logging/log.h"
#include "main/program_files.h"
#include "main/state.h"
#include "procedures/cleanup.h"
#include "record/state.h"
#include "transport/http.h"
#include "transport/state.h"

namespace lumaport::run {

using namespace logging;
namespace fs = std::filesystem;

namespace {

// Writes the tree recursively in the echo's own layout: each key is followed by a colon and one
// blank, but members and elements are joined by a bare comma; scalars take encodeCompact's form
// and keys come in the order items() yields them.
void appendEcho(std::string& out, const config::Tree& v) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : v.items()) {
            if (!first) {
                out += ',';
            }
            first = false;
            out += config::encodeString(key);
            out += ": ";
            appendEcho(out, member);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) {
                out += ',';
            }
            first = false;
            appendEcho(out, e);
        }
        out += ']';
    } else {
        out += config::encodeCompact(v);
    }
}

// Masks the member at `path` in the copy when it is there; a secret that is
// present but not a text is a fault.
void maskMember(config::Tree& copy, std::string_view path) {
    // A missing or null member is left as it is, so a file without the secret echoes unchanged.
    const config::Tree* node = config::lookup(copy, path);
    if (node == nullptr || node->is_null()) {
        return;
    }
    config::setMember(copy, path, maskSecret(config::getString(copy, path)));
}

// Paths whose parents are missing or not objects hold nothing to mask;
// validation reports such a file afterwards.
bool parentsAreObjects(const config::Tree& tree, std::string_view path) {
    const config::Tree* node = &tree;
    std::size_t start = 0;
    // Checks every dot-separated segment but the last: for Client.Net.Proxy.Password, Client, Net
    // and Proxy must each be present objects, while Password itself is not checked here; a path
    // without a dot, such as SecretKey, passes at once.
    for (std::size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', start)) {
        auto it = node->find(std::string(path.substr(start, dot - start)));
        if (it == node->end() || !it->is_object()) {
            return false;
        }
        node = &*it;
        start = dot + 1;
    }
    return true;
}

void logEcho(const char* title, const config::LockedTree& tree, std::initializer_list<std::string_view> secrets) {
    // Masking works on a copy, so the loaded tree keeps the real secrets for the rest of the run.
    config::Tree copy = tree.copy();
    for (auto path : secrets) {
        if (parentsAreObjects(copy, path)) {
            maskMember(copy, path);
        }
    }
    logInfo(title);
    logNoPrefix(encodeEcho(copy));
}

// A member of the wrong type ends the run here, with lines of its own
// rather than those of an invalid value.
Status validateOrEnd(Status (*check)(), const char* file) {
    try {
        return check();
    } catch (const UnexpectedFault& fault) {
        printConsoleError(formatMessage("Check %s failed.", {file}));
        logError("Check %s failed: %s", file, std::string(fault.what()));
        procedures::failedClean(1);
    }
}

Status checkUserTree() { return config::checkUserConfig(inspect::isMountPoint); }

[[noreturn]] void failStartup(std::string_view consoleFormat, std::string_view logFormat, const std::string& text) {
    printConsoleError(consoleFormat, text);
    logError(logFormat, text);
    procedures::failedClean(1);
}

void loadUserConfig() {
    auto user = config::readUserConfig();
    if (!user.ok()) {
        failStartup("Load user.json failed: %s.", "Open user.json failed: %s", user.err->text);
    }
    // The tree is in place before the echo and validation, which both read the global tree rather
    // than the local value.
    config::gUserConfig.replace(std::move(user.value));
    logEcho("user.json: ", config::gUserConfig, {"SecretKey", "SecretId"});
    if (Status bad = validateUserConfig()) {
        failStartup("Load user.json failed: %s.", "Load user.json failed: %s.", bad->text);
    }
    // The Formart default of "true" is filled in only after validation has passed, and only when
    // the member is missing or null; an explicit value stays.
    config::gUserConfig.update([](config::Tree& t) {
        if (config::lookup(t, "Formart") == nullptr || t["Formart"].is_null()) {
            t["Formart"] = "true";
        }
    });
    printConsoleInfo("Load user.json successfully.");
    // The warning is looked for in gCurDir, which initClient sets before calling this.
    if (auto readable = readableCredentialWarning(gCurDir)) {
        printConsoleWarn("%s", *readable);
        logInfo("%s", *readable);
    }
}

void loadClientConfig() {
    auto client = config::readClientConfig();
    if (!client.ok()) {
        failStartup("Load client.json failed: %s.", "Open client.json failed: %s", client.err->text);
    }
    config::gClientConfig.replace(std::move(client.value));
    logEcho("client.json: ", config::gClientConfig, {"Client.Rsync.Password", "Client.Net.Proxy.Password"});
    if (Status bad = validateClientConfig()) {
        failStartup("Load client.json failed: %s.", "Load client.json failed: %s.", bad->text);
    }
    printConsoleInfo("Load client.json successfully.");
}

}  // namespace

void setAPIConfig() {
    config::StrMap api;
    // Each of the four user.json members goes into the map under the same key, and the whole API
    // configuration is replaced at once.
    for (const char* key : {"SecretId", "SecretKey", "Region", "InstanceId"}) {
        api[key] = config::gUserConfig.getString(key);
    }
    cloudapi::replaceAPIConfig(std::move(api));
}

void setProxyFlags() {
    const double mode = config::gClientConfig.getNumber("Client.Net.Mode");
    // Mode 3 sends only cloud API calls through the proxy, mode 4 also worker API calls; any other
    // mode leaves both flags as they were.
    if (mode == 3) {
        transport::gCloudAPIProxy = true;
    } else if (mode == 4) {
        transport::gCloudAPIProxy = true;
        transport::gWorkerAPIProxy = true;
    }
}

Status validateUserConfig() { return validateOrEnd(checkUserTree, "user.json"); }

Status validateClientConfig() { return validateOrEnd(config::checkClientConfig, "client.json"); }

void setProgramPath(std::string path) { gProgramPath = std::move(path); }

std::string programDirectory() {
    std::error_code ec;
    fs::path program(gProgramPath);
    // A bare name was found through PATH: its directory is not the launch
    // directory, so ask the kernel where the executable lives.
    if (gProgramPath.find('/') == std::string::npos) {
        // An empty path also has no slash and comes here; if the link cannot be read, the bare
        // name is kept and taken against the current directory.
        fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            program = self;
        }
    }
    fs::path absolute = fs::absolute(program, ec);
    if (ec) {
        absolute = program;
    }
    // For ./bin/lumaport started from /home/u, absolute gives /home/u/./bin/lumaport, normalizing
    // drops the dot segment and the parent is /home/u/bin; the trim keeps a lone / and an empty
    // result becomes '.'.
    std::string dir = absolute.lexically_normal().parent_path().string();
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir.empty() ? "." : dir;
}

std::string encodeEcho(const config::Tree& tree) {
    std::string out;
    appendEcho(out, tree);
    return out;
}

void initClient(std::string& logFileName) {
    gCurDir = programDirectory();
    // An empty name means no log path was given; the default lies in the program directory and is
    // written back to the caller.
    if (logFileName.empty()) {
        logFileName = gCurDir + "/log";
    }
    if (Status opened = openLog(logFileName)) {
        printConsoleError("Open log file[%s] failed: %s.", logFileName, opened->text);
        logError("Open log file[%s] failed: %s.", logFileName, opened->text);
        procedures::failedClean(1);
    }
    // The status file was first written before the log could take a failure.
    record::status().logReady();
    // Moving only after the log is open lets a chdir failure be logged; relative paths used
    // afterwards resolve against the program directory.
    if (::chdir(gCurDir.c_str()) != 0) {
        printConsoleError("Chdir failed.");
        logError("Chdir failed.");
        procedures::failedClean(1);
    }
    logInfo("Start loading data...");
    // Order matters: setAPIConfig needs the loaded user.json and setProxyFlags the loaded
    // client.json.
    loadUserConfig();
    loadClientConfig();
    setAPIConfig();
    inspect::gSysInfo = inspect::getSystemInfo();
    // A forced clean does not measure the file system, so gFsSize keeps its value.
    if (!gForceClean) {
        setFileSystemSize();
    }
    setWindowSize();
    setProxyFlags();
    logInfo("Load data successfully.");
}

void setFileSystemSize() {
    auto size = inspect::getFsSize();
    gFsSize = size.value;
    // The size is logged before the outcome is checked, truncated toward zero (42.9 logs as 42);
    // on failure the error is logged as well and gFsSize is set back to 0.
    logInfo("The size of fs is %v", static_cast<std::int64_t>(std::trunc(size.value)));
    if (!size.ok()) {
        logInfo("%v", size.err->text);
        gFsSize = 0;
    }
}

}  // namespace lumaport::run
