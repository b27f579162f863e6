// Reading and writing user.json, client.json and the small plain files.
// Both configuration files are addressed by bare name: the working directory
// decides where they are.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/tree.h"

namespace lumaport::config {

// Parses one JSON object (top-level null gives an empty object). Numbers
// become 64-bit floats; of a repeated member the last wins.
Result<Tree> decode(std::string_view bytes);

Result<Tree> readUserConfig();
Result<Tree> readClientConfig();

// Writes the tree, indented, to an existing client.json: to a temporary file
// beside it, flushed and set to 0600, then renamed over it, so that the old
// or the new content is always complete on disk. A missing client.json is not
// created. Failures are logged.
void writeClientConfig(const Tree& clientConfig);

// Writes `context` at the start of `fileName`, creating it with `filemode`
// when absent; not truncated. Failures are logged.
void writeFile(const std::string& fileName, const std::string& context, unsigned filemode);

}  // namespace lumaport::config
