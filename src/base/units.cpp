/*
 * Formats a byte count in binary units, dividing by 1024 until the value drops below 1023.95 or
 * the units end at EiB.
 */
#include "base/units.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace lumaport {

std::string humanSize(double bytes) {
    if (!std::isfinite(bytes) || bytes < 0) {
        bytes = 0;
    }
    if (bytes < 1024) {
        return std::to_string(static_cast<long long>(bytes)) + " B";
    }
    constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    double value = bytes / 1024;
    // Rounded to one decimal a value just below 1024 would read "1024.0".
    while (unit + 1 < kUnits.size() && value >= 1023.95) {
        // 1048575 bytes is 1023.999 KiB, so it moves on and reads "1.0 MiB" rather than "1024.0
        // KiB".
        value /= 1024;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
    return buf;
}

}  // namespace lumaport
