// Files that processes hold open for writing, or mapped shared and
// writable. Their writes may raise no event before the file is closed:
// Linux native AIO raises none at all, a write through a mapping none
// until the last reference goes. A pass copies them whatever the journal
// saw.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaport::journal {

struct OpenFile {
    // As the kernel names it to this process; a name that does not lead
    // back to `dev` and `ino` is not the file.
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Every regular file open for writing or mapped shared and writable by a
// process under `proc` (the proc file system's mount point), each once.
// Processes that end or deny a look meanwhile are passed over.
std::vector<OpenFile> filesOpenForWriting(const std::string& proc = "/proc");

// The flags of an fdinfo text ("flags:\t0100002"); nullopt without them.
std::optional<int> fdinfoFlags(std::string_view fdinfo);

// The shared, writable, file-backed mappings of a maps text.
std::vector<OpenFile> sharedWritableMappings(std::string_view maps);

}  // namespace lumaport::journal
