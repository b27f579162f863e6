/*
 * Loads trusted CA certificates into an OpenSSL client context for send's TLS hops. A test
 * override, when set, is the only source tried. Otherwise the first system bundle file that loads
 * is used, and only when none of them does are the certificate directories read, all of them.
 * Every source goes through addCertificates, which counts the files that loaded and clears
 * OpenSSL's error queue after each attempt.
 */
#include "transport/trust_store.h"

#include <dirent.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <mutex>

#include "transport/state.h"

namespace lumaport::transport {

namespace {

// How many certificate files of `path` (a bundle file or a directory) were
// loaded.
int addCertificates(SSL_CTX* ctx, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        const int ok = SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr);
        // Clearing keeps a failed load's queued errors from being reported by a later OpenSSL call
        // on this thread.
        ERR_clear_error();
        // A bundle counts as one file however many certificates it holds.
        return ok == 1 ? 1 : 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        return 0;
    }
    // Read every file rather than relying on hash-named links, which not
    // every distribution keeps up to date.
    int loaded = 0;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat fileStat {};
            const std::string file = path + "/" + name;
            // stat follows symbolic links, so a link and the file it points to are each loaded and
            // each counted.
            if (::stat(file.c_str(), &fileStat) == 0 && S_ISREG(fileStat.st_mode)) {
                loaded += SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) == 1 ? 1 : 0;
                ERR_clear_error();
            }
        }
        ::closedir(dir);
    }
    return loaded;
}

}  // namespace

const std::vector<std::string>& trustStoreFiles() {
    static const std::vector<std::string> files = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL/CentOS 6+
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL/CentOS 7+
        "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
        "/etc/pki/tls/cacert.pem",                            // OpenELEC
        "/etc/ssl/cert.pem",                                  // Alpine
    };
    return files;
}

const std::vector<std::string>& trustStoreDirs() {
    static const std::vector<std::string> dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
    return dirs;
}

void setTrustStoreForTest(std::optional<std::string> path) {
    std::lock_guard lock(gSeamMutex);
    gTrustStoreOverride = std::move(path);
}

std::optional<std::string> loadTrustStore(SSL_CTX* ctx) {
    std::optional<std::string> override;
    {
        std::lock_guard lock(gSeamMutex);
        // Only the value is copied under the lock, so the file loading that follows runs without
        // holding it.
        override = gTrustStoreOverride;
    }
    if (override) {
        if (addCertificates(ctx, *override) > 0) {
            return std::nullopt;
        }
        // An override that loads nothing fails the request; the system store is not tried as a
        // fallback.
        return "no trusted CA certificates found in " + *override;
    }
    // Stops at the first bundle that loads, so the later bundles and the directories are not read.
    for (const std::string& file : trustStoreFiles()) {
        if (addCertificates(ctx, file) > 0) {
            return std::nullopt;
        }
    }
    int loaded = 0;
    for (const std::string& dir : trustStoreDirs()) {
        // Every directory is read and the counts are summed; one loaded file anywhere is enough.
        loaded += addCertificates(ctx, dir);
    }
    if (loaded > 0) {
        return std::nullopt;
    }
    return std::string("no trusted CA certificates found in the system trust store");
}

}  // namespace lumaport::transport
