// A readers-writer lock around a value, with a poisoned mark.
//
// When a writer fails inside its write section (an exception escapes), the value may be half
// changed, so the lock marks itself poisoned: from then on every read and every write is refused
// with kPoisonedLock, and nobody clears the mark. Sections run under the lock and must not wait for
// anything (no I/O, no timers): readers copy what they need and let go.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/base/expected.hpp"

namespace halven::api {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class RwLock {
public:
    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // Runs `section(const T&)` under the read lock and returns its result, or kPoisonedLock.
    template <class F>
    auto read(F&& section) const -> Expected<std::invoke_result_t<F, const T&>, std::string> {
        using R = std::invoke_result_t<F, const T&>;
        std::shared_lock lock(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) return Unexpected(std::string(kPoisonedLock));
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(section)(value_);
            return {};
        } else {
            return std::forward<F>(section)(value_);
        }
    }

    // Runs `section(T&)` under the write lock and returns its result, or kPoisonedLock. An
    // exception escaping the section poisons the lock and is passed on to the caller.
    template <class F>
    auto write(F&& section) -> Expected<std::invoke_result_t<F, T&>, std::string> {
        using R = std::invoke_result_t<F, T&>;
        std::unique_lock lock(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) return Unexpected(std::string(kPoisonedLock));
        try {
            if constexpr (std::is_void_v<R>) {
                std::forward<F>(section)(value_);
                return {};
            } else {
                return std::forward<F>(section)(value_);
            }
        } catch (...) {
            poisoned_.store(true, std::memory_order_release);
            throw;
        }
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace halven::api
