#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "halven_cli.pb.h"

namespace halven::api_process {

// Fans the status updates of each record's connection out to every open StatusUpdates stream
// for that record. Each stream has its own queue, so a slow reader delays no one else, and is
// woken through a callback rather than a waiting thread: an open stream costs no thread and,
// while nothing changes, no work at all.
class StatusHub {
public:
    class Subscription {
    public:
        // The oldest waiting update, if any.
        std::optional<halven::cli::ConnectionStatusUpdate> take();
        // The hub has closed and every update was taken: the stream is over.
        bool ended();

    private:
        friend class StatusHub;
        std::mutex mutex_;
        std::deque<halven::cli::ConnectionStatusUpdate> queue_;
        bool closed_ = false;
        std::function<void()> wake_;
    };

    // `wake` is called after each update queued for the subscription and once when the hub
    // closes. It runs with the hub's lock held, so once unsubscribe has returned it is never called
    // again; it must not block and must not call into the hub.
    std::shared_ptr<Subscription> subscribe(const std::string& id, std::function<void()> wake);
    void unsubscribe(const std::string& id, const std::shared_ptr<Subscription>& subscription);

    // Stamps the update with the current time and queues it on every stream of `id`.
    void publish(const std::string& id, halven::cli::ConnectionStatus status,
                 const std::optional<std::string>& peer_addr = std::nullopt,
                 const std::optional<std::string>& last_error = std::nullopt);

    // Ends every stream, and every one opened later (the process is stopping).
    void close_all();

    // How many streams are subscribed, of all records.
    size_t stream_count();

    // A reader that stops reading must not make the process grow without end: past this many
    // waiting updates the oldest are dropped.
    static constexpr size_t kMaxQueued = 4096;

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::map<std::string, std::set<std::shared_ptr<Subscription>>> streams_;
};

}  // namespace halven::api_process
