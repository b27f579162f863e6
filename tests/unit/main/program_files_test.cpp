/*
 * Tests checkProgramFiles, which returns an empty Status when the program, its config files and
 * its hook scripts are safe to run as root, and otherwise a refusal text. The fixture rebuilds a
 * scratch tree, applies one change per case, and compares the refusal with the text built by
 * refusal() and writable(). A path is judged by every folder from the top down to the file it
 * really resolves to, so links and ".." are followed as the kernel does. The clean purpose checks
 * fewer files than migrate.
 */
#include "main/program_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/files.h"

namespace lumaport::run {
namespace {

using testsupport::TempDir;
using testsupport::writeText;
namespace fs = std::filesystem;

// A tree of real folders under a scratch folder in /tmp (sticky, so its
// entries pass): opt/prog holds the program and its files, and the hook
// scripts lie in folders of their own.
class ProgramFilesRule : public ::testing::Test {
public:
    void SetUp() override { build(); }

    // A fresh tree, every file 0644 and folder 0755, owned by root.
    void build() {
        // A new scratch folder on each build, so changes made by one case never carry into the
        // next.
        scratch_ = std::make_unique<TempDir>();
        // Resolved so that paths in expected refusals match the real paths the check reports.
        top_ = fs::canonical(scratch_->path());
        for (const char* folder : {"opt/prog/hooks", "home/admin/scripts", "elsewhere/inner"}) {
            fs::create_directories(top_ / folder);
        }
        for (const char* file :
             {"opt/prog/lumaport", "opt/prog/user.json", "opt/prog/rsync_excludes_linux.txt", "opt/prog/hooks/pre.sh",
              "opt/prog/pre.sh", "home/admin/scripts/pre.sh", "elsewhere/pre.sh"}) {
            writeText(top_ / file, "true\n");
        }
        // Used by the "link/../pre.sh" case: ".." goes up from elsewhere/inner to elsewhere, not
        // back to opt/prog.
        fs::create_symlink(top_ / "elsewhere/inner", top_ / "opt/prog/link");
        for (const auto& entry : fs::recursive_directory_iterator(top_)) {
            // chmod follows links, so a link is skipped rather than changing its target through
            // it.
            if (!entry.is_symlink()) {
                ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
            }
        }
        // A relative PreScript, resolved inside the program folder; PostScript stays empty.
        setScripts("hooks/pre.sh", "");
    }

    void setScripts(const std::string& pre, const std::string& post) {
        // Values are pasted in unescaped, so a script path must hold no quote or backslash.
        writeText(prog() / "client.json", R"({"Client": {"Rsync": {"Scripts": {"PreScript": ")" + pre +
                                              R"(", "PostScript": ")" + post + R"("}}}})");
    }

    fs::path prog() const { return top_ / "opt/prog"; }
    std::string at(const std::string& relative) const { return (top_ / relative).string(); }

    Status check(Purpose purpose = Purpose::migrate) {
        return checkProgramFiles(prog().string(), at("opt/prog/lumaport"), purpose);
    }

    static std::string refusal(const std::string& what, const std::string& mend) {
        // Every mode and owner refusal shares this wording, ending with the command that mends it.
        return "Refusing to run: " + what + ", so another user could change what runs as root. Run: " + mend;
    }
    // The refusal of `relative` for a `mode` that lets group or others write.
    std::string writable(const std::string& relative, const char* mode) const {
        return refusal(at(relative) + " is writable by group or others (mode " + mode + ")",
                       "chmod go-w " + at(relative));
    }

    std::unique_ptr<TempDir> scratch_;
    fs::path top_;
};

TEST_F(ProgramFilesRule, JudgesEveryFolderFromTheTopDownToEachFileOnItsRealPath) {
    struct Case {
        const char* name;
        std::function<void(ProgramFilesRule&)> change;
        std::function<std::string(ProgramFilesRule&)> line;
    };
    const auto mode = [](const std::string& path, mode_t bits) { ASSERT_EQ(::chmod(path.c_str(), bits), 0); };
    // lchown changes the entry itself, so a link could be given an owner without touching its
    // target; the group is always set to 0.
    const auto owner = [](const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, 0), 0); };
    const Case cases[] = {
        {"a hook script in a folder that does not exist yet",
         [](auto& t) { t.setScripts("", t.at("var/lp-hooks/stop-db.sh")); },
         [](auto& t) {
             // A missing hook is refused by name, and the reason names the config key that set it.
             return "Refusing to run: the hook script " + t.at("var/lp-hooks/stop-db.sh") +
                    " (Client.Rsync.Scripts.PostScript) does not exist, so another user could create it before it "
                    "runs as root. Create it, or set it to \"\" in client.json.";
         }},
        {"a group-writable folder above the program's", [&](auto& t) { mode(t.at("opt"), 0775); },
         [](auto& t) { return t.writable("opt", "0775"); }},
        {"a folder above a hook script that a user owns",
         [&](auto& t) {
             t.setScripts(t.at("home/admin/scripts/pre.sh"), "");
             owner(t.at("home/admin"), 1000);
         },
         [](auto& t) {
             return refusal(t.at("home/admin") + " is owned by uid 1000, not root (mode 0755)",
                            "chown root " + t.at("home/admin"));
         }},
        {"a link, then \"..\": the kernel goes up from the link's target",
         [&](auto& t) {
             // The tree's elsewhere/pre.sh is the file this path reaches, so the writable
             // elsewhere folder is what gets refused.
             t.setScripts("link/../pre.sh", "");
             mode(t.at("elsewhere"), 0777);
         },
         [](auto& t) { return t.writable("elsewhere", "0777"); }},
        {"the program file writable by all", [&](auto& t) { mode(t.at("opt/prog/lumaport"), 0777); },
         [](auto& t) { return t.writable("opt/prog/lumaport", "0777"); }},
        {"the program file owned by a user", [&](auto& t) { owner(t.at("opt/prog/lumaport"), 1000); },
         [](auto& t) {
             return refusal(t.at("opt/prog/lumaport") + " is owned by uid 1000, not root (mode 0644)",
                            "chown root " + t.at("opt/prog/lumaport"));
         }},
        {"the program's folder sticky and writable by all", [&](auto& t) { mode(t.prog().string(), 01777); },
         [](auto& t) {
             // The program's own folder is refused even when sticky, unlike the sticky hooks
             // folder in the last case; the mode shows four digits here.
             return refusal(t.prog().string() + " is writable by group or others (mode 1777)",
                            "chmod go-w " + t.prog().string());
         }},
        {"a hook script that a user owns and all may write",
         [&](auto& t) {
             mode(t.at("opt/prog/hooks/pre.sh"), 0646);
             owner(t.at("opt/prog/hooks/pre.sh"), 1000);
         },
         [](auto& t) {
             const std::string p = t.at("opt/prog/hooks/pre.sh");
             // Two faults on one file give one reason and one mend, joined by "&&".
             return refusal(p + " is owned by uid 1000, not root and is writable by group or others (mode 0646)",
                            "chown root " + p + " && chmod go-w " + p);
         }},
        {"client.json writable by all", [&](auto& t) { mode(t.at("opt/prog/client.json"), 0666); },
         [](auto& t) { return t.writable("opt/prog/client.json", "0666"); }},
        {"the exclude list writable by others", [&](auto& t) { mode(t.at("opt/prog/rsync_excludes_linux.txt"), 0646); },
         [](auto& t) { return t.writable("opt/prog/rsync_excludes_linux.txt", "0646"); }},
        {"a hook script reached through a link, its real folder writable",
         [&](auto& t) {
             // The link itself sits in a safe folder; only its target's folder is writable.
             fs::create_symlink(t.at("elsewhere/pre.sh"), t.at("opt/prog/hooks/post.sh"));
             t.setScripts("", "hooks/post.sh");
             mode(t.at("elsewhere"), 0777);
         },
         [](auto& t) { return t.writable("elsewhere", "0777"); }},
        // The owner of a link names its target: the refusal shows the real
        // path escaped, so that it can neither steer the terminal nor forge
        // a line.
        {"a link to a folder named with an escape sequence, writable by all",
         [&](auto& t) {
             fs::create_directory(t.at("elsewhere/\x1b[2Jx\n"));
             writeText(t.at("elsewhere/\x1b[2Jx\n/pre.sh"), "true\n");
             mode(t.at("elsewhere/\x1b[2Jx\n"), 0777);
             fs::create_symlink(t.at("elsewhere/\x1b[2Jx\n/pre.sh"), t.at("opt/prog/hooks/post.sh"));
             t.setScripts("", "hooks/post.sh");
         },
         [](auto& t) {
             // The escaped path is quoted in single quotes inside the mend command.
             const std::string shown = t.at("elsewhere") + "/\\x1b[2Jx\\n";
             return refusal(shown + " is writable by group or others (mode 0777)", "chmod go-w '" + shown + "'");
         }},
        {"user.json as a link",
         [](auto& t) {
             fs::rename(t.at("opt/prog/user.json"), t.at("elsewhere/user.json"));
             // A link in place of user.json is refused whatever its target's modes.
             fs::create_symlink(t.at("elsewhere/user.json"), t.at("opt/prog/user.json"));
         },
         [](auto& t) {
             return "Refusing to run: " + t.at("opt/prog/user.json") +
                    " is a symbolic link, which the program does not follow. Put the file itself in its place.";
         }},
        // Sticky folders others may write are fine above a file: only their
        // owners can move what they hold.
        {"a sticky folder above a hook script", [&](auto& t) { mode(t.at("opt/prog/hooks"), 01777); },
         [](auto&) { return std::string(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        c.change(*this);
        const Status verdict = check();
        // An empty expected line means the check must accept the tree.
        EXPECT_EQ(verdict ? verdict->text : "", c.line(*this));
    }
}

// -clean reads the program and the two files, and runs no hook script: its
// emergency release does not depend on one.
TEST_F(ProgramFilesRule, CleanIsJudgedOnTheFilesItReads) {
    // A missing PostScript and a writable exclude list would both be refused for migrate, yet
    // clean accepts them.
    setScripts("", at("var/lp-hooks/stop-db.sh"));
    ASSERT_EQ(::chmod(at("opt/prog/rsync_excludes_linux.txt").c_str(), 0666), 0);
    EXPECT_FALSE(check(Purpose::clean).has_value());
    // user.json is still judged for clean, so making it writable turns the verdict into a refusal.
    ASSERT_EQ(::chmod(at("opt/prog/user.json").c_str(), 0666), 0);
    const Status verdict = check(Purpose::clean);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->text, refusal(at("opt/prog/user.json") + " is writable by group or others (mode 0666)",
                                     "chmod go-w " + at("opt/prog/user.json")));
}

}  // namespace
}  // namespace lumaport::run
