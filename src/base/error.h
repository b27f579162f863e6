// Expected failures travel as values: an error is a fixed message text, a
// missing error means success.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace lumaport {

struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};

// nullopt is success; otherwise the error.
using Status = std::optional<Error>;

inline Status fail(std::string text) { return Error{std::move(text)}; }

template <class T>
struct Result {
    T value{};
    Status err;

    bool ok() const { return !err.has_value(); }
    static Result success(T v) { return Result{std::move(v), std::nullopt}; }
    static Result failure(std::string text) { return Result{T{}, Error{std::move(text)}}; }
};

}  // namespace lumaport
