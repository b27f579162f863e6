// `Client.Rsync.Compress`: whether the copy compresses on the wire. Absent or
// true compresses (the long-standing behaviour), false does not, and "auto"
// lets the transfer measure both on the real copy and keep the faster one.
// The choice of "auto" lives in client.json beside the setting, so that every
// later pass and a resumed transfer use it without measuring again.
#pragma once

#include <optional>

#include "config/tree.h"

namespace lumaport::config {

enum class Compress { on, off, choose };

inline constexpr const char* kCompressKey = "Client.Rsync.Compress";
inline constexpr const char* kCompressChoiceKey = "Client.Rsync.CompressChoice";

// Any value but absent, null, a bool or the text "auto" raises the usual
// type fault ("`Client.Rsync.Compress` is string, not bool").
Compress readCompress(const Tree& clientConfig);
// The choice made for "auto" in this transfer: true compresses; nullopt
// before it is made (or when the stored value is not "on"/"off").
std::optional<bool> readCompressChoice(const Tree& clientConfig);
// Forgets the choice when a migration ends, so the next one measures afresh.
void forgetCompressChoice(Tree& clientConfig);

}  // namespace lumaport::config
