#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "halven_cli.pb.h"

namespace halven_cli {

// Fans the status updates of each record's connection out to every open StatusUpdates stream
// for that record. Each stream has its own queue, so a slow reader delays no one else.
class StatusHub {
 public:
  class Subscription {
   public:
    // Waits up to `timeout` for the next update; nullopt when none came or the hub closed.
    std::optional<halven::cli::ConnectionStatusUpdate> next(std::chrono::milliseconds timeout);
    bool closed();

   private:
    friend class StatusHub;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<halven::cli::ConnectionStatusUpdate> queue_;
    bool closed_ = false;
  };

  std::shared_ptr<Subscription> subscribe(const std::string& id);
  void unsubscribe(const std::string& id, const std::shared_ptr<Subscription>& subscription);

  // Stamps the update with the current time and queues it on every stream of `id`.
  void publish(const std::string& id, halven::cli::ConnectionStatus status,
               const std::optional<std::string>& peer_addr = std::nullopt,
               const std::optional<std::string>& last_error = std::nullopt);

  // Ends every stream (the process is stopping).
  void close_all();

 private:
  // A reader that stops reading must not make the process grow without end: past this many
  // waiting updates the oldest are dropped.
  static constexpr size_t kMaxQueued = 4096;

  std::mutex mutex_;
  std::map<std::string, std::set<std::shared_ptr<Subscription>>> streams_;
};

}  // namespace halven_cli
