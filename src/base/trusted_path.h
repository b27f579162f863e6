// The rule by which root trusts a file that it reads or runs: the file and
// every folder above it, along its real path up to "/", belong to root (or
// to the user the program runs as) and nobody else may write them. Others
// may write a folder above the file only when it is sticky (/tmp): entries
// there can be renamed or removed by their owners alone, and the entry below
// it passes the rule itself.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace lumaport {

struct Distrust {
    enum class Kind {
        // The path, or a folder on it, does not exist: a place that someone
        // else may create.
        missing,
        // A file or folder on the real path fails the rule.
        unsafe,
        // The path could not be looked at.
        unchecked,
    };
    Kind kind = Kind::unsafe;
    // unsafe: "<component> is writable by group or others (mode 0777)";
    // missing: "<path> does not exist"; unchecked: "Cannot check who may
    // change <path>: <reason>".
    std::string text;
    // unsafe: the shell command that mends it ("chmod go-w /opt").
    std::string mend;
};

// Judges `path` (relative to the working directory when relative) by the
// rule above, following links and ".." the way the kernel does. The path
// itself gets no sticky exception. Gives nothing when it passes.
std::optional<Distrust> judgeTrust(const std::string& path);

// Opens the folder `path` (absolute, or relative to the working directory)
// for root to write files in: its real path is walked down from "/" one
// folder at a time, never through a link, and each folder is judged on what
// was opened, by the rule above (the folder itself without the sticky
// exception), so that nobody can swap a folder between the judgement and the
// write. Gives the open folder, or the text of why not ("<folder> is
// writable by group or others (mode 0777)", "<path> does not exist", or the
// error of the step that failed).
Result<Fd> openTrustedFolder(const std::string& path);

// The line that refuses an unsafe or unchecked path: "Refusing to run: ...,
// so another user could change what runs as root. Run: <mend>".
std::string refusalLine(const Distrust& distrust);

}  // namespace lumaport
