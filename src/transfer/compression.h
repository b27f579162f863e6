// Whether the copy compresses: fixed by `Client.Rsync.Compress`, or, for
// "auto", chosen from the first pass of the transfer, where rsync runs
// once plain and once compressed for a short window each and the faster
// keeps going. Compression costs CPU on the source (an old rsync knows only
// zlib, slower than a gigabit link) and saves wire time on a slow link, and
// neither end can tell which bounds the copy without trying.
#pragma once

#include <chrono>
#include <cstdint>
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
// Whether it supports ACLs (-A) and extended attributes (-X), from its
// "Capabilities:" lines; nullopt when the text does not say.
struct RsyncTools {
    std::string version;
    std::string compression;
    std::optional<bool> acls;
    std::optional<bool> xattrs;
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

// What the local rsync read and wrote over the trailing part of a window
// (at most kMaxWindow long), and how long ago the window opened.
struct IoWindow {
    double seconds = 0;
    double sinceOpen = 0;
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    double readPerSecond() const { return seconds > 0 ? static_cast<double>(read) / seconds : 0; }
    double writtenPerSecond() const { return seconds > 0 ? static_cast<double>(written) / seconds : 0; }
};

// The window opens once this much has moved: before it, rsync starts,
// connects and walks the first directories.
inline constexpr std::uint64_t kStartBytes = 64 * 1024;
// A window lasts at least kMinWindow and is judged at kEnoughBytes or
// kMaxWindow: on a fast link the verdict is clear within a second, and the
// slower setting runs only as long as it must.
inline constexpr auto kMinWindow = std::chrono::milliseconds(1000);
inline constexpr auto kMaxWindow = std::chrono::milliseconds(2000);
inline constexpr std::uint64_t kEnoughBytes = 32ULL * 1024 * 1024;
// A pass that ends before its window is judged still gives a figure from
// this much time.
inline constexpr auto kShortestFigure = std::chrono::milliseconds(400);
// Data that shrinks less than this tells nothing of what compression gains
// on the rest of the tree (already-compressed files, first in the tree):
// while compression keeps up with the plain pace on it, the compressed
// window goes on, up to kLongestCompressedWindow.
inline constexpr double kCompressible = 1.2;
inline constexpr auto kLongestCompressedWindow = std::chrono::seconds(30);

// The plain window is complete: its pace (bytes written) is known.
bool judgePlain(const IoWindow& window);
// The compressed window against the plain pace: nullopt while it must go
// on, else whether to keep compression.
std::optional<bool> judgeCompressed(const IoWindow& window, double plainBytesPerSecond);

}  // namespace lumaport::transfer
