#include "main/program_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"
#include "base/trusted_path.h"
#include "config/files.h"
#include "config/tree.h"

namespace lumaport::run {

namespace fs = std::filesystem;

namespace {

struct HookScript {
    const char* key;
    std::string path;
};

// The hook scripts that client.json in the folder names, read as the
// loading reads it (a regular file of at most 1 MiB, not through a link).
// Read leniently: a file that does not load or a member of the wrong type is
// the loading's or the transfer's to report.
std::vector<HookScript> hookScripts(const fs::path& dir) {
    std::vector<HookScript> scripts;
    const RegularRead read = readRegularFile((dir / "client.json").string(), 1);
    if (!read.failure.empty()) {
        return scripts;
    }
    const auto client = config::decode(read.bytes);
    if (!client.ok()) {
        return scripts;
    }
    const config::Tree* node = config::lookup(client.value, "Client.Rsync.Scripts");
    if (node == nullptr || !node->is_object()) {
        return scripts;
    }
    for (const char* key : {"PreScript", "PostScript"}) {
        const auto it = node->find(key);
        if (it != node->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            scripts.push_back({key, it->get<std::string>()});
        }
    }
    return scripts;
}

Status judged(const std::string& path) {
    if (auto distrust = judgeTrust(path)) {
        return Error{refusalLine(*distrust)};
    }
    return std::nullopt;
}

// A file of the folder: missing is fine (the folder that would hold it
// passed), a link in place of a configuration file is refused.
Status judgeFolderFile(const fs::path& file, bool noLink) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (noLink && S_ISLNK(st.st_mode)) {
        return Error{"Refusing to run: " + file.string() +
                     " is a symbolic link, which the program does not follow. Put the file itself in its place."};
    }
    return judged(file.string());
}

}  // namespace

Status checkProgramFiles(const std::string& programDir, const std::string& programFile, Purpose purpose) {
    if (Status unsafe = judged(programFile)) {
        return unsafe;
    }
    if (Status unsafe = judged(programDir)) {
        return unsafe;
    }
    const fs::path dir(programDir);
    std::vector<std::pair<const char*, bool>> files = {{"user.json", true}, {"client.json", true}};
    if (purpose == Purpose::migrate) {
        files.emplace_back("rsync_excludes_linux.txt", false);
    }
    for (const auto& [name, noLink] : files) {
        if (Status unsafe = judgeFolderFile(dir / name, noLink)) {
            return unsafe;
        }
    }
    if (purpose == Purpose::clean) {
        return std::nullopt;
    }
    for (const HookScript& script : hookScripts(dir)) {
        // Not made canonical first: the kernel resolves "hooks/../pre.sh"
        // after the link "hooks", and so does the judge.
        const fs::path path = fs::path(script.path).is_absolute() ? fs::path(script.path) : dir / script.path;
        auto distrust = judgeTrust(path.string());
        if (!distrust) {
            continue;
        }
        if (distrust->kind == Distrust::Kind::missing) {
            return Error{"Refusing to run: the hook script " + script.path + " (Client.Rsync.Scripts." + script.key +
                         ") does not exist, so another user could create it before it runs as root. Create it, "
                         "or set it to \"\" in client.json."};
        }
        return Error{refusalLine(*distrust)};
    }
    return std::nullopt;
}

std::optional<std::string> readableCredentialWarning(const std::string& programDir) {
    const std::string path = (fs::path(programDir) / "user.json").string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) {
        return std::nullopt;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " can be read by group or others (mode " + mode +
           "), and it holds the cloud credential. Run: chmod go-r " + shellQuote(path);
}

}  // namespace lumaport::run
