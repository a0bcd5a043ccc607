/*
 * Keeps, for each record id, the set of open subscriptions, and copies every published status
 * update into each one's bounded queue, then calls its wake callback so the stream drains the
 * queue with take. subscribe registers a subscription and unsubscribe drops it. close_all marks
 * every subscription closed and makes later subscribe calls hand back closed ones; ended is true
 * only once such a queue is also empty. Locks always nest the same way, the hub's mutex first and
 * then a subscription's mutex, and wake runs with only the hub's lock held.
 */
#include "cli/status_hub.hpp"

#include "platform/base/utf8.hpp"

namespace halven::api_process {
using halven::cli::ConnectionStatusUpdate;

std::optional<ConnectionStatusUpdate> StatusHub::Subscription::take() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    ConnectionStatusUpdate update = std::move(queue_.front());
    queue_.pop_front();
    return update;
}

bool StatusHub::Subscription::ended() {
    std::lock_guard lock(mutex_);
    // Being closed is not enough: updates queued before close_all are still taken and written
    // before the stream finishes.
    return closed_ && queue_.empty();
}

std::shared_ptr<StatusHub::Subscription> StatusHub::subscribe(const std::string& id, std::function<void()> wake) {
    auto sub = std::make_shared<Subscription>();
    sub->wake_ = std::move(wake);
    std::lock_guard lock(mutex_);
    if (closed_) {
        // Too late to be served: the stream ends at once.
        sub->closed_ = true;
        // The new subscription is never added to streams_, so publish never reaches it; this wake
        // lets the stream see ended() and finish at once.
        sub->wake_();
        return sub;
    }
    streams_[id].insert(sub);
    return sub;
}

void StatusHub::unsubscribe(const std::string& id, const std::shared_ptr<Subscription>& subscription) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.erase(subscription);
    // An empty set is erased, so streams_ holds only ids with open streams; a second unsubscribe
    // of the same subscription changes nothing.
    if (it->second.empty()) streams_.erase(it);
}

void StatusHub::publish(const std::string& id, halven::cli::ConnectionStatus status,
                        const std::optional<std::string>& peer_addr, const std::optional<std::string>& last_error) {
    ConnectionStatusUpdate update;
    update.set_id(id);
    update.set_status(status);
    if (peer_addr) update.set_peer_addr(to_valid_utf8(*peer_addr));
    if (last_error) update.set_last_error(to_valid_utf8(*last_error));
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Example: ns = 5250000000 gives seconds 5 and nanos 250000000.
    update.mutable_ts()->set_seconds(ns / 1000000000LL);
    update.mutable_ts()->set_nanos(static_cast<int>(ns % 1000000000LL));

    // Queued and woken under the hub's lock: updates of one record reach each stream in the order
    // they were published, and no stream is woken after it has unsubscribed.
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    for (const auto& sub : it->second) {
        {
            std::lock_guard sub_lock(sub->mutex_);
            // A full queue drops its oldest entry before the push, so it never holds more than
            // 4096 and a stalled reader loses old updates, not new ones.
            if (sub->queue_.size() >= kMaxQueued) sub->queue_.pop_front();
            sub->queue_.push_back(update);
        }
        // The subscription's lock is released before wake, because the woken stream calls take,
        // which locks it again.
        sub->wake_();
    }
}

void StatusHub::close_all() {
    std::lock_guard lock(mutex_);
    // Set before the loop, so a subscribe that comes after this returns an already closed
    // subscription.
    closed_ = true;
    for (auto& [id, subs] : streams_) {
        for (const auto& sub : subs) {
            {
                std::lock_guard sub_lock(sub->mutex_);
                sub->closed_ = true;
            }
            sub->wake_();
        }
    }
}

size_t StatusHub::stream_count() {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [id, subs] : streams_) n += subs.size();
    return n;
}

}  // namespace halven::api_process
