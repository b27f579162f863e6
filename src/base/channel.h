// A channel carrying values between tasks, with room for zero values (a send
// completes only when a receiver takes the value) or for one.
//
// Every blocking operation has a form that gives up, so that no loop built on
// channels can wait for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace lumaport {

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity = 0) : capacity_(capacity > 1 ? 1 : capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Blocks until a receiver has taken the value (capacity 0) or until the
    // value is buffered (capacity 1).
    void send(T value) {
        sendUntil(std::move(value), [] { return false; });
    }

    // Like send, but gives up when giveUp() turns true (checked every `poll`)
    // and then withdraws the value. Returns whether the value was delivered.
    // giveUp runs without the channel's lock held, so it may use this channel
    // or take other locks.
    bool sendUntil(T value, const std::function<bool()>& giveUp,
                   std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
        std::unique_lock lock(mu_);
        while (slot_.has_value()) {
            if (askGiveUp(lock, giveUp)) {
                return false;
            }
            if (slot_.has_value()) {
                cv_.wait_for(lock, poll);
            }
        }
        slot_ = std::move(value);
        const unsigned long long ticket = ++sent_;
        cv_.notify_all();
        if (capacity_ == 1) {
            return true;
        }
        while (taken_ < ticket) {
            if (askGiveUp(lock, giveUp) && taken_ < ticket) {
                // Still ours: no other send can fill the slot while it is taken.
                slot_.reset();
                --sent_;
                cv_.notify_all();
                return false;
            }
            if (taken_ < ticket) {
                cv_.wait_for(lock, poll);
            }
        }
        return true;
    }

    // Gives up after `timeout`.
    bool sendFor(T value, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        return sendUntil(
            std::move(value), [deadline] { return std::chrono::steady_clock::now() >= deadline; },
            std::chrono::milliseconds(10));
    }

    // Delivers only if that needs no waiting: a buffered channel with room,
    // or an unbuffered one whose receiver is waiting right now.
    bool trySend(T value) {
        std::unique_lock lock(mu_);
        if (slot_.has_value()) {
            return false;
        }
        if (capacity_ == 0 && waitingReceivers_ == 0) {
            return false;
        }
        slot_ = std::move(value);
        ++sent_;
        cv_.notify_all();
        return true;
    }

    T recv() {
        std::unique_lock lock(mu_);
        ++waitingReceivers_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return slot_.has_value(); });
        --waitingReceivers_;
        return takeLocked();
    }

    std::optional<T> tryRecv() {
        std::unique_lock lock(mu_);
        if (!slot_.has_value()) {
            return std::nullopt;
        }
        return takeLocked();
    }

    std::optional<T> recvFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        ++waitingReceivers_;
        cv_.notify_all();
        const bool got = cv_.wait_for(lock, timeout, [this] { return slot_.has_value(); });
        --waitingReceivers_;
        if (!got) {
            return std::nullopt;
        }
        return takeLocked();
    }

private:
    static bool askGiveUp(std::unique_lock<std::mutex>& lock, const std::function<bool()>& giveUp) {
        lock.unlock();
        const bool stop = giveUp();
        lock.lock();
        return stop;
    }

    T takeLocked() {
        T value = std::move(*slot_);
        slot_.reset();
        ++taken_;
        cv_.notify_all();
        return value;
    }

    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> slot_;
    unsigned long long sent_ = 0;
    unsigned long long taken_ = 0;
    int waitingReceivers_ = 0;
};

}  // namespace lumaport
