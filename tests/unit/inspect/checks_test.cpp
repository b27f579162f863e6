/*
 * Tests the environment checks against a fake source system. SystemFixture points the system paths
 * into a temporary directory, fixes the effective uid, puts only the named tools on PATH and
 * answers commands from fixtures. Its destructor restores the paths, the uid hook and the run
 * state. Each test builds a fixture, writes the kernel config or initramfs listing it needs, calls
 * one check and compares the captured console and log text. checkEnv runs in report mode, where
 * failures are printed and the run still closes; checkEnvironment runs in stop mode, where the
 * first fatal failure ends the run with exit code 2, caught as Exited.
 */
#include "inspect/checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/fault.h"
#include "config/state.h"
#include "inspect/state.h"
#include "inspect/system_facts.h"
#include "main/state.h"
#include "main/workflows.h"
#include "process/state.h"
#include "support/capture.h"
#include "support/exit.h"
#include "support/fakes.h"
#include "support/files.h"

using namespace lumaport::inspect;
using lumaport::config::gUserConfig;
using lumaport::config::Tree;
using namespace lumaport::testsupport;

namespace {

// What the fake "uname -r" answers; the kernel config and initramfs file names below are built
// from it.
constexpr const char* kKernel = "5.10.0-test";
const std::vector<std::string> kNoTools;

// A source system in a directory: the client runs with the given effective
// uid, the tools on PATH are the ones given, commands answer from fixtures.
struct SystemFixture {
    TempDir dir;
    // Default member initializers run before the constructor body, so the real paths and uid hook
    // are saved before the body overwrites them, and the destructor can put them back.
    SystemPaths saved = systemPaths();
    std::function<uid_t()> savedUid = effectiveUserId;
    FakeCommands commands;
    ConsoleCapture console;
    LogCapture log;
    ExitHook exitHook;
    std::optional<FakeTools> tools;
    OnFailure onFailure;

    // The default tools give a passing grub and rsync check and let the initramfs be listed;
    // getenforce is left off, so the SELinux check runs no command.
    explicit SystemFixture(std::vector<std::string> onPath = {"grub2-install", "rsync", "lsinitrd"},
                           bool checkRun = true, uid_t uid = 0) {
        // A non-zero uid, 1000 in the tests, makes the root check fail.
        effectiveUserId = [uid] { return uid; };
        SystemPaths& p = systemPaths();
        // All four paths lie under the temporary directory and none of them exists until a test
        // writes it. With no config file at all, the virtio check is skipped.
        p.kernelConfigGz = dir.file("proc/config.gz");
        p.bootDir = dir.file("boot");
        p.efiDir = dir.file("efi");
        p.kernelConfigCopy = dir.file("test.config");
        tools.emplace(onPath);
        // The answer carries a trailing newline, as the real command prints it.
        commands.on("uname -r", std::string(kKernel) + "\n");
        // checkRun true selects report mode, and false selects stop mode.
        onFailure = checkRun ? OnFailure::report : OnFailure::stop;
    }
    ~SystemFixture() {
        systemPaths() = saved;
        effectiveUserId = savedUid;
        lumaport::run::resetRunStateForTests();
    }
    // Written as boot/config-5.10.0-test, the file name the checks look for with the faked kernel
    // version.
    void kernelConfig(const std::string& text) { dir.write("boot/config-" + std::string(kKernel), text); }
    std::string image() const { return dir.file("boot/initramfs-" + std::string(kKernel) + ".img"); }
    // Writes a placeholder image and registers the lsinitrd listing for exactly that path. Without
    // the file, checkInitrd logs that it cannot find the initrd and lets the module pass.
    void initramfs(const std::string& listing) {
        dir.write("boot/initramfs-" + std::string(kKernel) + ".img", "image");
        commands.on("lsinitrd " + image(), listing);
    }
};

// Writes the text gzip-compressed, so the check can read it the way it reads the kernel's
// compressed config.
void writeGzip(const std::string& path, const std::string& text) {
    gzFile gz = gzopen(path.c_str(), "wb");
    gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    gzclose(gz);
}

}  // namespace

// Root, no efi directory (legacy mode), both tools present and no kernel config. The expected log
// fixes the order of the checks. Because getenforce is absent, no SELinux line is written.
TEST(CheckEnv, HealthySystemLogsEveryCheck) {
    SystemFixture f;
    EXPECT_EQ(checkEnv(f.onFailure), std::nullopt);
    EXPECT_EQ(f.console.text(), "Check environment...\nCheck environment successfully.\n");
    EXPECT_EQ(f.log.text(),
              "[INFO] Client environment check start...\n"
              "[INFO] System installed in legacy mode.\n"
              "[INFO] Check grub ok.\n"
              "[INFO] Cannot find any kernel config file and skip virtio check.\n"
              "[INFO] Check virtio ok.\n"
              "[INFO] Check ext3/ext4 ok.\n"
              "[INFO] Check rsync ok.\n"
              "[INFO] Client environment check is finished.\n");
}

// Permissive counts as a failure, because only Disabled passes. CONFIG_VIRTIO_BLK=m with no virtio
// modules in the listing fails. The ext4 module in the listing lets the ext3/ext4 check pass, and
// the closing line still follows the four failures.
TEST(CheckEnv, CheckRunReportsEveryFailureAndStillCloses) {
    SystemFixture f({"getenforce", "lsinitrd"});
    f.commands.on("getenforce", "Permissive\n");
    f.kernelConfig("CONFIG_VIRTIO_BLK=m\nCONFIG_VIRTIO_NET=y\nCONFIG_EXT4_FS=m\n");
    f.initramfs("usr/lib/modules/ext4.ko\n");
    EXPECT_EQ(checkEnv(f.onFailure), std::nullopt);
    EXPECT_EQ(f.console.text(),
              "Check environment...\n"
              "SELinux is Permissive.\n"
              "Cannot find grub-install or grub2-install.\n"
              "Check virtio or virtio_pci failed and install virtio driver please.\n"
              "Cannot find rsync.\n"
              "Check environment successfully.\n");
}

// Even in report mode, the root check is fatal: checkEnv returns the failure and no further check
// runs.
TEST(CheckEnv, CheckRunAsAnotherUserStopsAfterTheRootCheck) {
    SystemFixture f({}, true, 1000);
    EXPECT_EQ(checkEnv(f.onFailure), lumaport::fail("Please run in root permission."));
    EXPECT_EQ(f.console.text(), "Check environment...\nPlease run in root permission.\n");
    EXPECT_EQ(f.log.text(), "[INFO] Client environment check start...\n[ERROR] Please run in root permission.\n");
}

// Each case lets every check before the one it targets pass, so the console's last check line
// shows where stop mode ended the run.
TEST(CheckEnv, MigrationRunEndsWithCodeTwoAtTheFirstFatalFailure) {
    struct Case {
        const char* name;
        std::vector<std::string> tools;
        uid_t uid;
        const char* getenforce;
        const char* lastConsoleLine;
    };
    const Case cases[] = {
        {"not root", {"rsync", "grub-install"}, 1000, "", "Please run in root permission."},
        {"selinux enforcing", {"getenforce"}, 0, "Enforcing\n", "SELinux is Enforcing."},
        {"no grub tools", {"rsync"}, 0, "", "Cannot find grub-install or grub2-install."},
        {"no rsync", {"grub-install"}, 0, "", "Cannot find rsync."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemFixture f(c.tools, false, c.uid);
        f.commands.on("getenforce", c.getenforce);
        try {
            lumaport::run::checkEnvironment();
            ADD_FAILURE() << "the run went on";
        } catch (const Exited& e) {
            EXPECT_EQ(e.code, 2);
        }
        // What the failure clean-up prints after these lines is its own.
        EXPECT_EQ(f.console.text().rfind("Check environment...\n" + std::string(c.lastConsoleLine) + "\n", 0), 0u);
        // The closing log line must never be reached in stop mode.
        EXPECT_EQ(f.log.text().find("Client environment check is finished."), std::string::npos);
    }
}

TEST(CheckSelinux, OnlyDisabledOrNoToolPasses) {
    {
        SystemFixture f({"getenforce"});
        // A leading blank line in the output does not hide the Disabled answer.
        f.commands.on("getenforce", "\nDisabled\n");
        checkSelinux();
        EXPECT_EQ(f.console.text(), "");
        EXPECT_EQ(f.log.text(), "[INFO] Check SELinux ok.\n");
    }
    // With no getenforce on PATH, the check passes silently without running any command.
    SystemFixture none(kNoTools);
    checkSelinux();
    EXPECT_EQ(none.console.text(), "");
    EXPECT_TRUE(none.commands.calls().empty());
}

TEST(CheckUEFI, FirmwareDirectoryMeansUefi) {
    SystemFixture f;
    EXPECT_FALSE(checkUEFI());
    // Creating the efi directory alone switches the answer to UEFI, and each call logs the mode it
    // found.
    std::filesystem::create_directories(f.dir.file("efi"));
    EXPECT_TRUE(checkUEFI());
    EXPECT_EQ(f.log.text(), "[INFO] System installed in legacy mode.\n[INFO] System installed in UEFI mode.\n");
}

TEST(CheckVirtio, BuiltInOrBothModulesInTheInitramfs) {
    struct Case {
        const char* config;
        const char* listing;  // nullptr: no image
        bool passes;
    };
    // Built-in drivers need no listing. CONFIG_VIRTIO_BLK=m needs both virtio and virtio_pci in
    // the listing. Without an image the check passes. A missing CONFIG_VIRTIO_NET line fails even
    // with both modules listed. The value "y" in quotes is not taken as y.
    const Case cases[] = {
        {"CONFIG_VIRTIO_BLK=y\nCONFIG_VIRTIO_NET=y\n", "", true},
        {"CONFIG_VIRTIO_BLK=m\nCONFIG_VIRTIO_NET=y\n", "virtio.ko\nvirtio_pci.ko\nvirtio_blk.ko\n", true},
        {"CONFIG_VIRTIO_BLK=m\nCONFIG_VIRTIO_NET=y\n", "virtio.ko\nvirtio_blk.ko\n", false},
        {"CONFIG_VIRTIO_BLK=y\nCONFIG_VIRTIO_NET=m\n", "ext4.ko\n", false},
        {"CONFIG_VIRTIO_BLK=m\n", nullptr, true},
        {"CONFIG_VIRTIO_BLK=y\n", "virtio.ko\nvirtio_pci.ko\n", false},
        {"CONFIG_VIRTIO_BLK=\"y\"\nCONFIG_VIRTIO_NET=y\n", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config + std::string(" / ") + (c.listing ? c.listing : "no image"));
        SystemFixture f;
        f.kernelConfig(c.config);
        if (c.listing != nullptr) {
            f.initramfs(c.listing);
        }
        checkVirtio();
        EXPECT_EQ(f.console.text(),
                  c.passes ? "" : "Check virtio or virtio_pci failed and install virtio driver please.\n");
        EXPECT_EQ(f.log.text().find("[INFO] Check virtio ok.") != std::string::npos, c.passes);
    }
}

TEST(CheckExt3, BuiltInOrModuleInTheInitramfsOrDeclaredFileSystem) {
    struct Case {
        const char* config;
        const char* listing;
        const char* user;
        bool passes;
    };
    // These cases cover three ways to pass: a built-in ext4, a module found in the listing, or a
    // FileSystemType key set to false in user.json. A null value does not pass. XFS alone fails.
    const Case cases[] = {
        {"CONFIG_EXT4_FS=y\n", "", "{}", true},
        {"CONFIG_EXT4_FS=y\nCONFIG_EXT3_FS=m\n", "kernel/fs/ext4/ext4.ko\n", "{}", true},
        {"CONFIG_EXT4_FS=y\nCONFIG_EXT3_FS=m\n", "kernel/fs/xfs/xfs.ko\n", "{}", false},
        {"CONFIG_EXT3_FS=m\n", "kernel/fs/ext3/ext3.ko\n", "{}", true},
        {"CONFIG_XFS_FS=y\n", "", "{}", false},
        {"CONFIG_XFS_FS=y\n", "", R"({"FileSystemType": false})", true},
        {"CONFIG_XFS_FS=y\n", "", R"({"FileSystemType": null})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config + std::string(" / ") + c.listing + " / " + c.user);
        // Stop mode is used here, and every case expects an empty console: this check reports its
        // failure only in the log.
        SystemFixture f({"lsinitrd"}, false);
        // The user config is global; the fixture's run-state reset clears it again after each
        // case.
        gUserConfig.replace(Tree::parse(c.user));
        f.kernelConfig(c.config);
        f.initramfs(c.listing);
        checkExt3();
        EXPECT_EQ(f.console.text(), "");
        const std::string log = f.log.text();
        // Searching back from size - 2 skips the final newline, so the substring is exactly the
        // last log line.
        EXPECT_EQ(log.substr(log.rfind("\n", log.size() - 2) + 1),
                  c.passes ? "[INFO] Check ext3/ext4 ok.\n"
                           : "[ERROR] Check ext3/ext4 failed and Please create initial ramdisk images with ext3/ext4 "
                             "or modify user.json.\n");
    }
}

TEST(KernelConfig, CompressedConfigIsUsedAndCopied) {
    SystemFixture f;
    const std::string text = "CONFIG_VIRTIO_BLK=y\nCONFIG_VIRTIO_NET=y\n";
    // The plain config says BLK=n and would fail, so a passing result proves the compressed config
    // took precedence.
    f.kernelConfig("CONFIG_VIRTIO_BLK=n\n");
    std::filesystem::create_directories(f.dir.file("proc"));
    writeGzip(f.dir.file("proc/config.gz"), text);
    // umask(0) lets the mode set by the copy show unmasked; it is restored right after the check.
    const mode_t mask = ::umask(0);
    checkVirtio();
    ::umask(mask);
    EXPECT_EQ(f.console.text(), "");
    EXPECT_EQ(readText(f.dir.file("test.config")), text);
    struct stat st {};
    ASSERT_EQ(::stat(f.dir.file("test.config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A config.gz that is not gzip data throws instead of falling back to the plain config.
TEST(KernelConfig, UnreadableCompressedConfigIsAFault) {
    SystemFixture f;
    f.dir.write("proc/config.gz", "not gzip at all");
    EXPECT_THROW(checkVirtio(), lumaport::UnexpectedFault);
}

// A missing lister or a missing image both answer true, so an unverifiable module never fails a
// check; each case is logged as an error.
TEST(CheckInitrd, MissingListerOrImageLetsTheModulePass) {
    {
        SystemFixture f(kNoTools);
        f.initramfs("");
        EXPECT_TRUE(checkInitrd("virtio"));
        EXPECT_EQ(f.log.text(), "[ERROR] Cannot find `lsinitrd` or `lsinitramfs`.\n");
    }
    SystemFixture f({"lsinitramfs"});
    EXPECT_TRUE(checkInitrd("virtio"));
    EXPECT_EQ(f.log.text(), "[ERROR] Cannot find initrd file.\n");
}

TEST(CheckInitrd, ListsTheImageOfTheBootKernelQuietly) {
    SystemFixture f({"lsinitramfs"});
    f.dir.write("boot/initrd.img-" + std::string(kKernel), "image");
    // An image for another kernel sits beside the right one; only the file matching uname's answer
    // may be listed.
    f.dir.write("boot/initrd.img-4.19.0-old", "image");
    using lumaport::process::Verbosity;
    std::vector<Verbosity> verbosities;
    // execute is replaced directly so the verbosity of each call can be recorded, not just its
    // output.
    lumaport::process::execute = [&](const std::string& command, const std::vector<std::string>& args,
                                     Verbosity verbosity) {
        verbosities.push_back(verbosity);
        if (command == "uname -r") {
            return lumaport::process::ExecResult{std::string(kKernel) + "\n", "", 0};
        }
        if (command == "lsinitramfs" && args == std::vector<std::string>{f.dir.file("boot/initrd.img-5.10.0-test")}) {
            return lumaport::process::ExecResult{"lib/modules/virtio_pci.ko\n", "", 0};
        }
        // Any other command gets a nonzero status.
        return lumaport::process::ExecResult{"", "", 999};
    };
    EXPECT_TRUE(checkInitrd("virtio_pci"));
    EXPECT_FALSE(checkInitrd("ext3.ko"));
    // Each checkInitrd call makes three executions, and only the third, the lister, runs quietly.
    EXPECT_EQ(verbosities, (std::vector<Verbosity>{Verbosity::full, Verbosity::full, Verbosity::quiet, Verbosity::full,
                                                   Verbosity::full, Verbosity::quiet}));
    EXPECT_EQ(lumaport::logging::gLogLevel.load(), 3);
    // A listed module gives a debug line, and a missing one gives an error naming the image.
    EXPECT_EQ(f.log.text(), "[DEBUG] Module virtio_pci in initramfs\n[ERROR] Cannot find ext3.ko in " +
                                f.dir.file("boot/initrd.img-5.10.0-test") + ".\n");
}
