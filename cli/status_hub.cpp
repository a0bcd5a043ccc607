#include "cli/status_hub.hpp"

#include "cli/utf8.hpp"

namespace halven_cli {
using halven::cli::ConnectionStatusUpdate;

std::optional<ConnectionStatusUpdate> StatusHub::Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  ConnectionStatusUpdate update = std::move(queue_.front());
  queue_.pop_front();
  return update;
}

bool StatusHub::Subscription::closed() {
  std::lock_guard lock(mutex_);
  return closed_ && queue_.empty();
}

std::shared_ptr<StatusHub::Subscription> StatusHub::subscribe(const std::string& id) {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  streams_[id].insert(sub);
  return sub;
}

void StatusHub::unsubscribe(const std::string& id, const std::shared_ptr<Subscription>& subscription) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.erase(subscription);
  if (it->second.empty()) streams_.erase(it);
}

void StatusHub::publish(const std::string& id, halven::cli::ConnectionStatus status,
                        const std::optional<std::string>& peer_addr,
                        const std::optional<std::string>& last_error) {
  ConnectionStatusUpdate update;
  update.set_id(id);
  update.set_status(status);
  if (peer_addr) update.set_peer_addr(valid_utf8(*peer_addr));
  if (last_error) update.set_last_error(valid_utf8(*last_error));
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  update.mutable_ts()->set_seconds(ns / 1000000000LL);
  update.mutable_ts()->set_nanos(static_cast<int>(ns % 1000000000LL));

  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  for (const auto& sub : it->second) {
    std::lock_guard sub_lock(sub->mutex_);
    if (sub->queue_.size() >= kMaxQueued) sub->queue_.pop_front();
    sub->queue_.push_back(update);
    sub->ready_.notify_one();
  }
}

void StatusHub::close_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, subs] : streams_) {
    for (const auto& sub : subs) {
      std::lock_guard sub_lock(sub->mutex_);
      sub->closed_ = true;
      sub->ready_.notify_all();
    }
  }
}

}  // namespace halven_cli
