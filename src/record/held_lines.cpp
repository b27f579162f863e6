/*
 * Keeps one optional closing notice and an ordered list of held lines behind one mutex. Each take
 * hands over what is held and leaves it empty, so a second take gives nothing until more is held.
 */
#include "record/held_lines.h"

#include <utility>

namespace lumaport::record {

void HeldLines::holdNotice(std::string notice) {
    std::lock_guard lock(mu_);
    notice_ = std::move(notice);
}

std::optional<std::string> HeldLines::takeNotice() {
    std::lock_guard lock(mu_);
    return std::exchange(notice_, std::nullopt);
}

void HeldLines::holdLine(HeldLine line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
}

std::vector<HeldLine> HeldLines::takeLines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
}

void HeldLines::reset() {
    std::lock_guard lock(mu_);
    notice_.reset();
    lines_.clear();
}

}  // namespace lumaport::record
