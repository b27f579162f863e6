/*
 * Runs the environment checks of the source system in a fixed order: root, SELinux, UEFI, grub,
 * virtio, ext3/ext4 and rsync. A fatal check reports through failCheck, which writes the log and
 * console lines and returns the error. The UEFI and ext3/ext4 checks only log. The virtio and
 * ext3/ext4 checks each read the kernel build options separately, from the gzipped configuration
 * or from the first config-* file in the boot directory. When an option is built as a module, the
 * check instead looks for the module in the initramfs of the kernel that getKernelVersion names.
 */
#include "inspect/checks.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/fault.h"
#include "base/file_io.h"
#include "base/text.h"
#include "config/files.h"
#include "config/state.h"
#include "config/tree.h"
#include "inspect/state.h"
#include "inspect/system_facts.h"
#include "logging/console.h"
#include "logging/log.h"
#include "process/command.h"
#include "process/state.h"

namespace lumaport::inspect {

using logging::logDebug;
using logging::logError;
using logging::logInfo;
using logging::printConsoleError;
using logging::printConsoleInfo;

namespace {

// A compressed kernel configuration is some tens of KiB, its text a few
// hundred; anything far beyond is not one.
constexpr std::size_t kConfigGzLimit = std::size_t{16} << 20;
// Bounds the decompressed text at 64 MiB; the limit above bounds the compressed input at 16 MiB.
constexpr std::size_t kConfigTextLimit = std::size_t{64} << 20;

// A failed fatal check: its lines, and the error for the caller.
Status failCheck(const std::string& logText, const std::string& consoleText) {
    // The log text also becomes the returned error, while the console text may differ, as in the
    // grub check.
    logError(logText);
    printConsoleError(consoleText);
    return fail(logText);
}

Status failCheck(const std::string& text) { return failCheck(text, text); }

// Throws on an open or read failure, choosing the verb from read.opened. It also throws when the
// file exceeds `limit` and was cut short, so callers only ever see complete contents.
std::string readWhole(const std::string& path, std::size_t limit) {
    FileRead read = readFile(path, limit);
    if (read.error != 0) {
        throw UnexpectedFault(fileErrorText(read.opened ? "read" : "open", path, read.error));
    }
    if (read.cut) {
        throw UnexpectedFault("read " + path + ": file too large");
    }
    return std::move(read.bytes);
}

// Inflates in 64 KiB chunks for as long as inflate answers Z_OK. Going past kConfigTextLimit
// forces Z_MEM_ERROR. A Z_BUF_ERROR with no input left means truncated data and becomes
// Z_DATA_ERROR. Any ending other than Z_STREAM_END throws, but only after inflateEnd has released
// the stream.
std::string gunzip(const std::string& packed, const std::string& path) {
    z_stream zs{};
    // 16 + MAX_WBITS: a gzip wrapper, not a bare zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        throw UnexpectedFault("gzip " + path + ": cannot start decompression");
    }
    // zlib only reads through next_in; the const_cast fits its non-const field type.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    // The input is at most kConfigGzLimit (16 MiB), because readWhole throws on anything larger,
    // so it fits in uInt.
    zs.avail_in = static_cast<uInt>(packed.size());
    std::string text;
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // The bytes produced are the buffer size minus what stays unused. If 1000 bytes of
        // avail_out are left, 64536 bytes are appended.
        text.append(buf, sizeof buf - zs.avail_out);
        if (text.size() > kConfigTextLimit) {
            rc = Z_MEM_ERROR;
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            rc = Z_DATA_ERROR;
        }
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        throw UnexpectedFault("gzip " + path + ": invalid compressed data");
    }
    return text;
}

// The running kernel's build options; nullopt when the system has none to read.
std::optional<config::StrMap> readKernelConfig() {
    // The gzipped configuration takes precedence, and a copy of its text is written when
    // kernelConfigCopy is set. Without it, the first config-* match in bootDir is used.
    const SystemPaths& paths = systemPaths();
    if (process::pathExists(paths.kernelConfigGz)) {
        const std::string text = gunzip(readWhole(paths.kernelConfigGz, kConfigGzLimit), paths.kernelConfigGz);
        // A run that must change nothing names no copy.
        if (!paths.kernelConfigCopy.empty()) {
            config::writeFile(paths.kernelConfigCopy, text, 0755);
        }
        return getConfigFromBuf(text);
    }
    const auto found = listPaths(paths.bootDir + "/config-*");
    if (found.ok() && !found.value.empty()) {
        auto read = getConfigFromFile(found.value.front());
        // A boot config that exists but cannot be read gives an empty map, not nullopt. The checks
        // then run against no options, and checkVirtio fails, because passed starts false and
        // nothing sets it.
        return read.ok() ? read.value : config::StrMap{};
    }
    return std::nullopt;
}

// Compares the value exactly: "y" means built in, "m" means a module, and an absent key matches
// neither.
bool optionIs(const config::StrMap& cfg, const char* key, const char* value) {
    const auto it = cfg.find(key);
    return it != cfg.end() && it->second == value;
}

bool builtIn(const config::StrMap& cfg, const char* key) { return optionIs(cfg, key, "y"); }
bool module(const config::StrMap& cfg, const char* key) { return optionIs(cfg, key, "m"); }

}  // namespace

// A non-root effective user always ends the checks. Any other fatal failure ends them only in stop
// mode. The results of checkUEFI and checkExt3 are never used to stop. In report mode, failures
// are only logged and printed, and the function still returns nullopt.
Status checkEnv(OnFailure onFailure) {
    logInfo("Client environment check start...");
    printConsoleInfo("Check environment...");
    // Root is the effective uid 0, whatever the account is called. A name
    // lookup could only read /etc/passwd (a static program cannot load the
    // name-service modules), and an account known only to a directory
    // service would then slip through as a non-root user.
    if (effectiveUserId() != 0) {
        return failCheck("Please run in root permission.");
    }
    const auto stops = [onFailure](const Status& s) { return s.has_value() && onFailure == OnFailure::stop; };
    if (Status s = checkSelinux(); stops(s)) {
        return s;
    }
    checkUEFI();
    if (Status s = checkGrub(); stops(s)) {
        return s;
    }
    if (Status s = checkVirtio(); stops(s)) {
        return s;
    }
    checkExt3();
    if (Status s = checkRsync(); stops(s)) {
        return s;
    }
    logInfo("Client environment check is finished.");
    printConsoleInfo("Check environment successfully.");
    return std::nullopt;
}

// A system without getenforce passes. Otherwise the trimmed output must be exactly "Disabled", so
// "Permissive" and "Enforcing" both fail.
Status checkSelinux() {
    if (!process::commandExist("getenforce")) {
        return std::nullopt;
    }
    const std::string answer = trimLineFeeds(process::execute("getenforce", {}).out);
    if (answer != "Disabled") {
        return failCheck("SELinux is " + answer + ".");
    }
    logInfo("Check SELinux ok.");
    return std::nullopt;
}

bool checkUEFI() {
    if (process::pathExists(systemPaths().efiDir)) {
        logInfo("System installed in UEFI mode.");
        return true;
    }
    logInfo("System installed in legacy mode.");
    return false;
}

// Either of the two tools is enough, and the console message names both.
Status checkGrub() {
    if (!process::commandExist("grub-install") && !process::commandExist("grub2-install")) {
        return failCheck("Cannot find grub tools.", "Cannot find grub-install or grub2-install.");
    }
    logInfo("Check grub ok.");
    return std::nullopt;
}

Status checkRsync() {
    if (!process::commandExist("rsync")) {
        return failCheck("Cannot find rsync.");
    }
    logInfo("Check rsync ok.");
    return std::nullopt;
}

// With no kernel configuration the check passes, and with both options built in it passes too. If
// either option is a module, the initrd must list both "virtio" and "virtio_pci", and that result
// replaces any earlier pass. So BLK=y with NET=m is decided by the initrd, and BLK=y with NET
// unset fails.
Status checkVirtio() {
    const auto cfg = readKernelConfig();
    bool passed = !cfg.has_value();
    if (!cfg) {
        logInfo("Cannot find any kernel config file and skip virtio check.");
    } else if (builtIn(*cfg, "CONFIG_VIRTIO_BLK") && builtIn(*cfg, "CONFIG_VIRTIO_NET")) {
        logInfo("Virtio in kernel.");
        passed = true;
    }
    if (cfg && (module(*cfg, "CONFIG_VIRTIO_BLK") || module(*cfg, "CONFIG_VIRTIO_NET"))) {
        passed = checkInitrd("virtio") && checkInitrd("virtio_pci");
    }
    if (!passed) {
        return failCheck("Check virtio or virtio_pci failed and install virtio driver please.");
    }
    logInfo("Check virtio ok.");
    return std::nullopt;
}

// Either filesystem built in passes. If either is a module, the initrd must hold ext3.ko or
// ext4.ko. A top-level FileSystemType in the user configuration that is present and not null also
// counts as a pass. A failure is only logged and never reaches checkEnv.
void checkExt3() {
    const auto cfg = readKernelConfig();
    bool passed = !cfg.has_value();
    if (cfg && (builtIn(*cfg, "CONFIG_EXT3_FS") || builtIn(*cfg, "CONFIG_EXT4_FS"))) {
        logInfo("Ext3/4 module in kernel.");
        passed = true;
    }
    if (cfg && (module(*cfg, "CONFIG_EXT3_FS") || module(*cfg, "CONFIG_EXT4_FS"))) {
        passed = checkInitrd("ext3.ko") || checkInitrd("ext4.ko");
    }
    const bool declared = config::gUserConfig.read([](const config::Tree& t) {
        // The is_object test guards lookup when the user tree is not an object.
        const config::Tree* type = t.is_object() ? config::lookup(t, "FileSystemType") : nullptr;
        return type != nullptr && !type->is_null();
    });
    if (passed || declared) {
        logInfo("Check ext3/ext4 ok.");
        return;
    }
    logError("Check ext3/ext4 failed and Please create initial ramdisk images with ext3/ext4 or modify user.json.");
}

// A missing lister tool or a missing initrd image counts as a pass after an error is logged, so
// only a listing that lacks the name fails. The image is the first match of bootDir/init*-<kernel
// version>*. The test is a substring search, so "virtio" also matches a line such as
// "virtio_blk.ko".
bool checkInitrd(const std::string& moduleName) {
    std::string lister;
    if (process::commandExist("lsinitrd")) {
        lister = "lsinitrd";
    } else if (process::commandExist("lsinitramfs")) {
        lister = "lsinitramfs";
    } else {
        logError("Cannot find `lsinitrd` or `lsinitramfs`.");
        return true;
    }
    const auto images = listPaths(systemPaths().bootDir + "/init*-" + getKernelVersion() + "*");
    if (!images.ok()) {
        logError("find initrd: %s", images.err->text);
    }
    if (images.value.empty()) {
        logError("Cannot find initrd file.");
        return true;
    }
    const std::string& image = images.value.front();
    // The debug lines of the run would carry the whole file list of the image.
    const std::string listing = process::execute(lister, {image}, process::Verbosity::quiet).out;
    if (listing.find(moduleName) != std::string::npos) {
        logDebug("Module %s in initramfs", moduleName);
        return true;
    }
    logError("Cannot find %s in %s.", moduleName, image);
    return false;
}

}  // namespace lumaport::inspect
