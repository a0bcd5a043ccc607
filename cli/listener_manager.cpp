#include "cli/listener_manager.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "cli/log.hpp"
#include "cli/tunnel.hpp"
#include "cli/utf8.hpp"

namespace halven_cli {
using halven::cli::ConnectionStatus;
using halven::cli::ListenerStatus;
using halven::cli::Record;

namespace {
constexpr int kConnectTimeoutMs = 10000;
}

// The last error of one record's listener, written by its connection threads as well.
struct ListenerManager::ErrorSlot {
  std::mutex mutex;
  std::optional<std::string> text;

  void set(std::string value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// One running listener: the listening socket, its accept thread and a thread per connection.
// A single eventfd, once signalled, wakes every one of them for good.
class ListenerManager::Active {
 public:
  Active(std::string id, halven::cli::Connection conn, Fd listen_fd, Fd stop_fd, std::string bound,
         StatusHub& hub, std::shared_ptr<ErrorSlot> error)
      : id_(std::move(id)),
        conn_(std::move(conn)),
        listen_fd_(std::move(listen_fd)),
        stop_fd_(std::move(stop_fd)),
        bound_(std::move(bound)),
        hub_(hub),
        error_(std::move(error)) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Active() {
    signal_stop();
    acceptor_.join();
    // The port is released before the connections are waited for, so the listener can be
    // started again on the same address at once.
    listen_fd_.reset();
    for (Connection& c : connections_) c.thread.join();
    log_info("listener " + id_ + ": stopped listening on " + bound_);
    hub_.publish(id_, halven::cli::NOT_LISTENING);
  }

  void signal_stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
  }

  const std::string& bound() const { return bound_; }

 private:
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop() {
    for (;;) {
      reap();
      std::array<pollfd, 2> p{{{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}}};
      int n = ::poll(p.data(), p.size(), 1000);
      if (n < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      Fd client(::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
      if (!client) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: wait for connections to end instead of spinning on accept.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      std::string peer_text = socket_address_text(reinterpret_cast<sockaddr*>(&peer), len);
      auto done = std::make_shared<std::atomic<bool>>(false);
      int fd = client.release();
      connections_.push_back({std::thread([this, fd, peer_text, done] {
                                carry(Fd(fd), peer_text);
                                done->store(true);
                              }),
                              done});
    }
  }

  void reap() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::string open_upstream(Fd& upstream, std::string& early) {
    const std::string& remote = conn_.remote_addr();
    if (conn_.has_halven_url() && !conn_.halven_url().empty()) {
      HostPort gateway;
      if (std::string err = parse_gateway_url(conn_.halven_url(), gateway); !err.empty()) return err;
      if (std::string err = connect_tcp(gateway, stop_fd_.get(), kConnectTimeoutMs, upstream); !err.empty()) {
        return err;
      }
      return http_connect(upstream.get(), remote, stop_fd_.get(), kConnectTimeoutMs, early);
    }
    HostPort target;
    if (std::string err = split_host_port(remote, target); !err.empty()) return "remote address " + err;
    return connect_tcp(target, stop_fd_.get(), kConnectTimeoutMs, upstream);
  }

  void carry(Fd client, const std::string& peer) {
    hub_.publish(id_, halven::cli::CONNECTING, peer);
    Fd upstream;
    std::string early;
    if (std::string err = open_upstream(upstream, early); !err.empty()) {
      log_error("listener " + id_ + ": connection from " + peer + " failed: " + err);
      error_->set(err);
      hub_.publish(id_, halven::cli::DISCONNECTED, peer, err);
      return;
    }
    hub_.publish(id_, halven::cli::CONNECTED, peer);
    std::string err = relay(client.get(), upstream.get(), stop_fd_.get(), early);
    if (!err.empty()) {
      error_->set(err);
      hub_.publish(id_, halven::cli::DISCONNECTED, peer, err);
    } else {
      hub_.publish(id_, halven::cli::DISCONNECTED, peer);
    }
  }

  std::string id_;
  halven::cli::Connection conn_;
  Fd listen_fd_;
  Fd stop_fd_;
  std::string bound_;
  StatusHub& hub_;
  std::shared_ptr<ErrorSlot> error_;
  std::vector<Connection> connections_;  // owned by the accept thread until it has ended
  std::thread acceptor_;
};

ListenerManager::ListenerManager(StatusHub& hub) : hub_(hub) {}

ListenerManager::~ListenerManager() {
  std::map<std::string, Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (auto& [id, entry] : entries) {
    if (entry.active) entry.active->signal_stop();
  }
  entries.clear();
}

ListenerStatus ListenerManager::status_locked(Entry& entry) {
  ListenerStatus st;
  st.set_listening(entry.active != nullptr);
  if (entry.active) st.set_listen_addr(entry.active->bound());
  if (entry.error) {
    if (auto err = entry.error->get()) st.set_last_error(valid_utf8(*err));
  }
  return st;
}

ListenerStatus ListenerManager::start(const Record& record) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[record.id()];
  if (entry.active) return status_locked(entry);
  entry.error = std::make_shared<ErrorSlot>();

  auto fail = [&](const std::string& err) {
    log_error("listener " + record.id() + ": " + err);
    entry.error->set(err);
    hub_.publish(record.id(), halven::cli::NOT_LISTENING, std::nullopt, err);
    return status_locked(entry);
  };
  const halven::cli::Connection& conn = record.conn();
  if (conn.has_protocol() && conn.protocol() == halven::cli::UDP) {
    return fail("UDP connections are not carried by this halven-cli; only TCP listeners can be started");
  }
  Fd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd) return fail(std::string("cannot start listener: ") + std::strerror(errno));
  Fd listen_fd;
  std::string bound;
  if (std::string err = open_tcp_listener(conn.has_listen_addr() ? conn.listen_addr() : "", listen_fd, bound);
      !err.empty()) {
    return fail(err);
  }
  log_info("listener " + record.id() + ": listening on " + bound);
  hub_.publish(record.id(), halven::cli::LISTENING);
  entry.active = std::make_unique<Active>(record.id(), conn, std::move(listen_fd), std::move(stop_fd), bound,
                                          hub_, entry.error);
  return status_locked(entry);
}

ListenerStatus ListenerManager::stop(const std::string& id) {
  std::unique_ptr<Active> active;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return ListenerStatus{};
    active = std::move(it->second.active);
  }
  active.reset();  // joins its threads: outside the lock, since they may take a while
  std::lock_guard lock(mutex_);
  return status_locked(entries_[id]);
}

ListenerStatus ListenerManager::status(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return ListenerStatus{};
  return status_locked(it->second);
}

void ListenerManager::forget(const std::string& id) {
  stop(id);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && !it->second.active) entries_.erase(it);
}

}  // namespace halven_cli
