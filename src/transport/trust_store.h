// Where the CA certificates that TLS peers are verified against come from.
// A static program cannot take a compiled-in path that fits every
// distribution, so the usual places are searched at run time.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <vector>

namespace lumaport::transport {

// CA bundle files, then certificate directories, tried in this order: the
// first bundle that holds a certificate wins, else every directory is read.
const std::vector<std::string>& trustStoreFiles();
const std::vector<std::string>& trustStoreDirs();

// Loads the trusted certificates into `ctx`. nullopt when some were found,
// else the text of the failure. Any task may call it.
std::optional<std::string> loadTrustStore(SSL_CTX* ctx);

// Test seam: which CA certificates are trusted (a file or a directory, used
// instead of the system's; nullopt restores the search). It cannot switch
// verification off.
void setTrustStoreForTest(std::optional<std::string> path);

}  // namespace lumaport::transport
