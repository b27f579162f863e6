// Console lines that must wait until the progress bar has been drawn for the
// last time: printed earlier, the bar's next redraw would erase them. Every
// call may come from any task.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumaport::record {

struct HeldLine {
    bool warning = false;
    std::string text;
};

class HeldLines {
public:
    // The closing warning, printed after the lines (one at most: a later one
    // replaces it).
    void holdNotice(std::string notice);
    std::optional<std::string> takeNotice();
    // Lines in the order held, printed before the notice.
    void holdLine(HeldLine line);
    std::vector<HeldLine> takeLines();
    // Forgets everything (tests).
    void reset();

private:
    std::mutex mu_;
    std::optional<std::string> notice_;
    std::vector<HeldLine> lines_;
};

}  // namespace lumaport::record
