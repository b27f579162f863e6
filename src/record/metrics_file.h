// Writing lumaport.prom into the folder that `Client.Extra.MetricsDir` names.
// Root writes there for the whole run, in a folder that the operator chose
// and that tools such as node_exporter share: it is opened once, judged by
// the rule by which root trusts a path, and every write then goes through
// that open folder.
#pragma once

#include <optional>
#include <string>

#include "base/fd.h"
#include "config/files.h"

namespace lumaport::record {

// Owned by the writer task alone; not safe to share between tasks.
class MetricsFolder {
public:
    // Replaces `file` (<folder>/lumaport.prom) with `text`, mode 0644, so
    // that a reader sees the old or the new content whole. The folder is
    // opened on the first write and again after one that failed or when the
    // path changes. Gives nothing on success, else the reason ("<folder> is
    // writable by group or others (mode 0777)", "Is a directory").
    std::optional<std::string> write(const std::string& file, const std::string& text, config::Flush flush);

private:
    std::optional<std::string> open(const std::string& file);
    std::optional<std::string> replace(const std::string& name, const std::string& text, config::Flush flush);

    std::string file_;
    Fd folder_;
};

}  // namespace lumaport::record
