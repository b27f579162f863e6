// A stream's bytes from its current position up to a limit, as a stream of
// its own: a part of a file that keeps growing, read in bounded memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <istream>
#include <streambuf>

namespace lumaport::transfer {

class StreamWindow : public std::streambuf {
public:
    StreamWindow(std::istream& in, std::uint64_t limit) : in_(in), left_(limit) {}

protected:
    int_type underflow() override {
        if (left_ == 0 || !in_) {
            return traits_type::eof();
        }
        in_.read(buf_, static_cast<std::streamsize>(std::min<std::uint64_t>(left_, sizeof buf_)));
        const auto got = in_.gcount();
        if (got <= 0) {
            return traits_type::eof();
        }
        left_ -= static_cast<std::uint64_t>(got);
        setg(buf_, buf_, buf_ + got);
        return traits_type::to_int_type(buf_[0]);
    }

private:
    std::istream& in_;
    std::uint64_t left_;
    char buf_[16384];
};

}  // namespace lumaport::transfer
