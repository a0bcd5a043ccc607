// A channel of capacity one between producer threads and one consumer.
//
// A sender waits while the slot is taken, so a slow consumer slows the producers down instead of
// letting output pile up in memory. The consumer either waits on a thread (receive) or leaves a
// callback (async_receive) that the next sender calls with its value, which suits a task of an
// asynchronous runtime that must not block its worker.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace halven::shell {

template <class T>
class BoundedChannel {
public:
    using Handler = std::function<void(std::optional<T>)>;

    // Waits until the value is taken; false when the channel was closed first.
    bool send(T value) {
        std::unique_lock lock(mutex_);
        slot_free_.wait(lock, [&] { return closed_ || !slot_; });
        if (closed_) return false;
        if (waiting_) {
            Handler handler = std::exchange(waiting_, nullptr);
            lock.unlock();
            handler(std::move(value));
            return true;
        }
        slot_.emplace(std::move(value));
        ++sequence_;
        value_ready_.notify_one();
        const auto mine = sequence_;
        // The value counts as delivered only once the consumer has taken it.
        slot_free_.wait(lock, [&] { return closed_ || taken_ >= mine; });
        return true;
    }

    // Values sent before close() are still received; after them receivers get nothing.
    void close() {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            if (!slot_) handler = std::exchange(waiting_, nullptr);
        }
        slot_free_.notify_all();
        value_ready_.notify_all();
        if (handler) handler(std::nullopt);
    }

    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        value_ready_.wait(lock, [&] { return closed_ || slot_; });
        return take(lock);
    }

    // Calls handler once with the next value (or nothing once closed and drained), on the calling
    // thread when a value is already there, else on the thread of the next sender or of close().
    void async_receive(Handler handler) {
        std::unique_lock lock(mutex_);
        if (slot_ || closed_) {
            auto value = take(lock);
            lock.unlock();
            handler(std::move(value));
            return;
        }
        waiting_ = std::move(handler);
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (!slot_) return std::nullopt;
        std::optional<T> value = std::move(slot_);
        slot_.reset();
        ++taken_;
        slot_free_.notify_all();
        return value;
    }

    std::mutex mutex_;
    std::condition_variable slot_free_;
    std::condition_variable value_ready_;
    std::optional<T> slot_;
    Handler waiting_;
    bool closed_ = false;
    unsigned long long sequence_ = 0;
    unsigned long long taken_ = 0;
};

}  // namespace halven::shell
