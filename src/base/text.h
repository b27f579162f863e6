// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace lumaport {

// `s` without any of `chars` at either end.
std::string trimChars(std::string_view s, std::string_view chars);
// Without blanks, tabs, line ends, vertical tabs and form feeds at either end.
std::string trimSpace(std::string_view s);
// Without line feeds at either end: how outputs of commands and replies of
// the worker are read.
std::string trimLineFeeds(std::string_view s);

// Standard Base64 (RFC 4648) with padding.
std::string base64Encode(std::string_view bytes);

}  // namespace lumaport
