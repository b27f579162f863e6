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

// Whether `escapeControls` escapes the backslash as well: a text that must be
// read back needs it, a text only shown to a person does not.
enum class Backslash { keep, escape };

// `s` with every control character written out, so that a foreign text can
// neither steer a terminal nor break a line: tab, line feed and carriage
// return as \t, \n and \r, any other byte below 0x20 and 0x7f as \xHH, the
// C1 controls (U+0080 to U+009F in UTF-8) as \u0080 to \u009f, and the
// bidirectional controls as escapeForTerminal writes them.
std::string escapeControls(std::string_view s, Backslash backslash);
// `s` as `escapeControls` writes it (backslash kept), and besides every byte
// that is not part of valid UTF-8 as \xHH (a lone 0x9b is CSI to an 8-bit
// terminal) and the bidirectional controls U+202A to U+202E, U+2066 to
// U+2069, U+200E, U+200F and U+061C as \u202a and so on, which would reorder
// what the terminal shows: for a text from a file or a mount table that
// anyone may have named, shown to a person on the console or in the log.
std::string escapeForTerminal(std::string_view s);
// A file name as the program's reports write it, one per line: control
// characters as `escapeControls` writes them, the backslash doubled, so that a
// name can neither break its line nor forge a column.
std::string escapeReportPath(std::string_view name);
// rsync's output form of a name back to its bytes: rsync writes a byte that
// is not printable as a backslash, "#" and three octal digits.
std::string unescapeRsyncName(std::string_view name);

// `text` as one single-quoted shell word, safe inside a shell line: each
// single quote inside it written as '\''.
std::string shellQuote(std::string_view text);

// The form in which a secret is shown in the log: a value of 16 bytes or
// more as its first two bytes, twenty asterisks and its last two bytes; a
// shorter one as the twenty asterisks alone; an empty one stays empty.
std::string maskSecret(std::string_view value);

// Standard Base64 (RFC 4648) with padding.
std::string base64Encode(std::string_view bytes);

}  // namespace lumaport
