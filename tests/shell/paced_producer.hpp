// A producer of numbered events that, like the status forwarder, can wait for each event to be
// handed over by the shell (every listening page has run it), for the shell test helpers.
#pragma once

#include "platform/shell/app.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace halven::test {

class PacedProducer {
public:
    using Clock = std::chrono::steady_clock;
    explicit PacedProducer(halven::shell::App& app) : app_(app) {}

    // Emits the next number as the payload of `event`.
    void emit(const std::string& event = "tick") {
        std::uint64_t n;
        {
            std::lock_guard lock(mutex_);
            n = ++emitted_;
        }
        app_.emit(event, std::to_string(n), [this] {
            std::lock_guard lock(mutex_);
            ++handed_;
            changed_.notify_all();
        });
    }
    // Waits until every emitted event has been handed over; false at `deadline`.
    bool all_handed_by(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return handed_ == emitted_; });
    }
    std::uint64_t handed() {
        std::lock_guard lock(mutex_);
        return handed_;
    }
    std::uint64_t emitted() {
        std::lock_guard lock(mutex_);
        return emitted_;
    }

private:
    halven::shell::App& app_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t emitted_ = 0;
    std::uint64_t handed_ = 0;
};

}  // namespace halven::test
