// The exact JSON forms that the state file and the worker wire need:
// members sorted by key, numbers in their shortest form, and "<", ">", "&",
// U+2028 and U+2029 escaped.
#pragma once

#include <string>

#include "config/tree.h"

namespace lumaport::config {

// One line, no blanks: {"a":1,"b":[true]}
std::string encodeCompact(const Tree& value);

// One member per line, one tab per level, no line break after the last "}".
std::string encodeIndented(const Tree& value);

// A JSON string literal, quotes included.
std::string encodeString(const std::string& text);

// A JSON number in the fewest digits that read back to the same value: no
// decimal point for integral values (padded with zeros, 12345678901234567000),
// exponent only for very small or very large magnitudes (1e-7, 1e+21).
std::string encodeNumber(double value);

}  // namespace lumaport::config
