// Whether the copy compresses: fixed by `Client.Rsync.Compress`, or, for
// "auto", chosen from the first pass of the transfer, where rsync runs
// once compressed and once plain for a short window each and the faster
// keeps going. Compression costs CPU on the source (an old rsync knows only
// zlib, slower than a gigabit link) and saves wire time on a slow link, and
// neither end can tell which bounds the copy without trying.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumaport::transfer {

inline constexpr const char* kCompressedFlags = "-avzSXHA";
inline constexpr const char* kPlainFlags = "-avSXHA";

// The first rsync argument for the current settings: the choice of "auto"
// once made, compressed before it (as every pass was before the setting).
std::string compressionFlags();

// The local rsync's version and compression list, from its --version text
// ("zlib only" when the version predates the list).
struct RsyncTools {
    std::string version;
    std::string compression;
};
RsyncTools parseRsyncVersion(std::string_view text);

// At the start of the transfer: logs the local rsync's tools and records
// the setting in status.json.
void beginCompression();

// Runs one pass of the copy; for "auto" without a choice yet, the pass that
// measures and chooses.
Result<bool> execCopyPass();

// A plain copy has to beat the compressed one by this factor to be chosen:
// when the link bounds both, they differ by noise, and compression never
// loses there.
inline constexpr double kPlainMargin = 1.25;
bool keepCompression(double compressedBytesPerSecond, double plainBytesPerSecond);

}  // namespace lumaport::transfer
