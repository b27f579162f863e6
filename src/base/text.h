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

// A file name as the program's reports write it, one per line: tab, line
// feed, carriage return and backslash as \t, \n, \r and \\, so that a name
// can neither break its line nor forge a column.
std::string escapeReportPath(std::string_view name);
// rsync's output form of a name back to its bytes: rsync writes a byte that
// is not printable as a backslash, "#" and three octal digits.
std::string unescapeRsyncName(std::string_view name);

// Standard Base64 (RFC 4648) with padding.
std::string base64Encode(std::string_view bytes);

}  // namespace lumaport
