// The last bytes of an output stream, in bounded memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumaport::transfer {

class OutputTail {
public:
    explicit OutputTail(std::size_t limit) : limit_(limit) {}

    void append(std::string_view bytes) {
        if (bytes.size() >= limit_) {
            text_.assign(bytes.substr(bytes.size() - limit_));
            return;
        }
        text_.append(bytes);
        // Trimming only once the text has grown to twice the limit keeps the
        // cost of the erase proportional to what was appended.
        if (text_.size() >= 2 * limit_) {
            text_.erase(0, text_.size() - limit_);
        }
    }

    // The last `limit` bytes seen.
    std::string take() {
        if (text_.size() > limit_) {
            text_.erase(0, text_.size() - limit_);
        }
        return std::move(text_);
    }

private:
    std::size_t limit_;
    std::string text_;
};

}  // namespace lumaport::transfer
