// Sizes as people read them, in binary multiples.
#pragma once

#include <string>

namespace lumaport {

// "512 B", "1.5 KiB", "12.0 MiB", "3.2 GiB", "1.1 TiB": whole bytes below one
// KiB, one decimal above. Negative and non-finite sizes read as "0 B".
std::string humanSize(double bytes);

}  // namespace lumaport
