#include "main/program_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "base/file_io.h"
#include "config/state.h"
#include "config/tree.h"
#include "process/command.h"

namespace lumaport::run {

namespace fs = std::filesystem;

namespace {

// A path as the mending command takes it: quoted only when the shell would
// otherwise split or expand it.
std::string forShell(const std::string& path) {
    const bool plain = !path.empty() && path.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./+,:@%-") == std::string::npos;
    return plain ? path : process::shellQuote(path);
}

std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

Status checkPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        return Error{"Cannot check who may change " + path + ": " + fileErrorText("stat", path, errno)};
    }
    const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool foreign = st.st_uid != 0;
    if (!writable && !foreign) {
        return std::nullopt;
    }
    const std::string quoted = forShell(path);
    std::string what;
    std::string mend;
    if (foreign) {
        what = "is owned by uid " + std::to_string(st.st_uid) + ", not root";
        mend = "chown root " + quoted;
    }
    if (writable) {
        what += foreign ? " and is writable by group or others" : "is writable by group or others";
        mend += foreign ? " && chmod go-w " + quoted : "chmod go-w " + quoted;
    }
    return Error{"Refusing to run: " + path + " " + what + " (mode " + octalMode(st.st_mode) +
                 "), so another user could change what runs as root. Run: " + mend};
}

// The hook scripts that the loaded client.json names. Read leniently: a
// member of the wrong type is the transfer's fault to report.
std::vector<std::string> hookScripts() {
    return config::gClientConfig.read([](const config::Tree& tree) {
        std::vector<std::string> paths;
        const config::Tree* scripts = config::lookup(tree, "Client.Rsync.Scripts");
        if (scripts == nullptr || !scripts->is_object()) {
            return paths;
        }
        for (const char* key : {"PreScript", "PostScript"}) {
            const auto it = scripts->find(key);
            if (it != scripts->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                paths.push_back(it->get<std::string>());
            }
        }
        return paths;
    });
}

// The folder holding the file, and the real file with its folder: through
// a link, whoever may write the real file's folder may replace it.
void addFileAndFolders(std::vector<std::string>& paths, const fs::path& file) {
    const fs::path given = file.lexically_normal();
    paths.push_back(given.parent_path().string());
    std::error_code ec;
    const fs::path real = fs::canonical(given, ec);
    if (ec) {
        // Missing, or not reachable: the check says which.
        paths.push_back(given.string());
        return;
    }
    paths.push_back(real.parent_path().string());
    paths.push_back(real.string());
}

}  // namespace

Status checkProgramFiles(const std::string& programDir) {
    const fs::path dir(programDir);
    std::vector<std::string> paths;
    for (const char* name : {"user.json", "client.json", "rsync_excludes_linux.txt"}) {
        addFileAndFolders(paths, dir / name);
    }
    for (const std::string& script : hookScripts()) {
        // A relative path is run from the program's folder.
        addFileAndFolders(paths, dir / script);
    }
    std::set<std::string> checked;
    for (const std::string& path : paths) {
        if (!checked.insert(path).second) {
            continue;
        }
        if (Status unsafe = checkPath(path)) {
            return unsafe;
        }
    }
    return std::nullopt;
}

}  // namespace lumaport::run
