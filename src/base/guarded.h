// A value shared between tasks together with the one lock that guards it.
// Reads copy out under the lock and changes run under it; nothing hands out a
// reference that outlives the lock, and no caller ever takes it by hand.
#pragma once

#include <mutex>
#include <utility>

namespace lumaport {

template <class T>
class Guarded {
public:
    Guarded() = default;
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T copy() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void replace(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }
    // f runs under the lock; what it gives back must not refer into the value.
    template <class F>
    auto update(F&& f) {
        std::lock_guard lock(mu_);
        return f(value_);
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

}  // namespace lumaport
