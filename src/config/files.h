// Reading and writing user.json, client.json and the small plain files.
// Both configuration files are addressed by bare name: the working directory
// decides where they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/tree.h"

namespace lumaport::config {

// Parses one JSON object (top-level null gives an empty object). Numbers
// become 64-bit floats; of a repeated member the last wins. A failure is
// logged as "Decode response failed: %s".
Result<Tree> decode(std::string_view bytes);

// Read and parse user.json / client.json from the working directory: only a
// regular file of at most 1 MiB, not through a link. A failure is logged
// ("Open user.json failed: %s." or "Unmarshal user.json failed: %s.") and
// given back with the underlying text.
Result<Tree> readUserConfig();
Result<Tree> readClientConfig();

// Writes the tree, indented, to an existing client.json: to a temporary file
// beside it, flushed and set to 0600, then renamed over it, so that the old
// or the new content is always complete on disk. A missing client.json is not
// created; a link in its place is replaced, not followed. Failures are
// logged. Writers are serialised; to keep a newer tree from being overtaken
// by an older copy, write the process-wide tree with saveClientConfig.
void writeClientConfig(const Tree& clientConfig);

// Replaces the file at `path` with `text` in one step: a temporary file
// named `tempName` in the same directory, set to `mode`, renamed over it, so readers see
// the old or the new content whole. With Flush::yes the content and the
// rename reach the disk before this returns. Not serialised: each file needs
// one writer at a time. On failure, the step that failed, its errno and the
// temporary file's path.
enum class Flush { no, yes };
struct ReplaceFailure {
    enum class Step { open, write } step;
    int err;
    std::string temp;
};
std::optional<ReplaceFailure> replaceFile(const std::string& path, const std::string& tempName, const std::string& text,
                                          unsigned mode, Flush flush);

// writeClientConfig of gClientConfig, under that tree's lock.
void saveClientConfig();

// Writes `context` as the whole content of a new `fileName`, with
// `filemode` (less the umask), after removing what had that name; a link is
// never followed. Failures are logged.
void writeFile(const std::string& fileName, const std::string& context, unsigned filemode);

// Creates `fileName` with `text`, mode `filemode` (less the umask), only
// when no file or link of that name exists: what someone else planted there
// is neither followed nor overwritten. Failures are logged like writeFile's.
void createFile(const std::string& fileName, const std::string& text, unsigned filemode);

}  // namespace lumaport::config
