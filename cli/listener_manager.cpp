#include "cli/listener_manager.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <latch>
#include <map>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "cli/log.hpp"
#include "cli/tunnel.hpp"
#include "platform/base/utf8.hpp"

namespace halven::api_process {
using halven::cli::ConnectionStatus;
using halven::cli::ListenerStatus;
using halven::cli::Record;

namespace {
constexpr int kConnectTimeoutMs = 10000;
constexpr int kAcceptRetryMs = 50;

// Whether a running listener started with `running` carries connections as `saved` asks: the
// name and the autostart flag play no part in that.
bool carries_alike(halven::cli::Connection running, halven::cli::Connection saved) {
    for (halven::cli::Connection* c : {&running, &saved}) {
        c->clear_name();
        c->clear_autostart();
    }
    return google::protobuf::util::MessageDifferencer::Equals(running, saved);
}
}  // namespace

// The last error of one record's listener, written by its loop threads as well.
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

namespace {

// Shared while loops set a descriptor aside and take a client; held alone by a loop that must give
// that descriptor up before it can open the client's remote side, which happens only once
// descriptors have run out: another loop must not take the one given up in between, or the remote
// side could not be opened. Loops that take clients do not wait for each other.
std::shared_mutex& descriptor_turn() {
    static std::shared_mutex turn;
    return turn;
}

// Whether a listener's accept fails for want of descriptors, shared by its loops: the failure
// is told once, and so is the recovery.
class AcceptState {
public:
    AcceptState(const std::string& id, StatusHub& hub, std::shared_ptr<ListenerManager::ErrorSlot> error)
        : id_(id), hub_(hub), error_(std::move(error)) {}

    void failed(int err) {
        std::lock_guard lock(mutex_);
        if (failing_) return;
        std::string text = std::string("cannot accept connections: ") + std::strerror(err);
        log_error("listener " + id_ + ": " + text + "; retrying");
        error_->set(text);
        hub_.publish(id_, halven::cli::LISTENING, std::nullopt, text);
        failing_ = true;
    }
    void recovered() {
        if (!failing_.load(std::memory_order_relaxed)) return;
        std::lock_guard lock(mutex_);
        if (!failing_) return;
        failing_ = false;
        log_info("listener " + id_ + ": accepting connections again");
        hub_.publish(id_, halven::cli::LISTENING);
    }

private:
    const std::string& id_;
    StatusHub& hub_;
    std::shared_ptr<ListenerManager::ErrorSlot> error_;
    std::mutex mutex_;
    std::atomic<bool> failing_{false};
};

// One thread around epoll that accepts on a listener's socket and carries the tunnels it
// accepted, so that a connection costs no thread of its own. A listener runs a few of these on
// its one socket (the kernel wakes one of them per client), so that many connections at once
// are set up and carried on several cores. Names that must be looked up are handed to the
// process's NameLookups, since a lookup cannot be waited for in the loop; their answers come
// back through the loop's inbox.
class TunnelLoop {
public:
    TunnelLoop(const std::string& id, const halven::cli::Connection& conn, int listen_fd, int stop_fd, Fd epoll_fd,
               std::shared_ptr<NameLookups::Inbox> inbox, NameLookups& lookups, const OwnListeners& own, StatusHub& hub,
               std::shared_ptr<ListenerManager::ErrorSlot> error, AcceptState& accept, std::latch& drained)
        : id_(id),
          conn_(conn),
          listen_fd_(listen_fd),
          epoll_(std::move(epoll_fd)),
          inbox_(std::move(inbox)),
          lookups_(lookups),
          own_(own),
          hub_(hub),
          error_(std::move(error)),
          accept_(accept),
          drained_(drained) {
        watch(listen_fd_, kListenEvents, kListenKey);
        watch(stop_fd, EPOLLIN, kStopKey);
        watch(inbox_->fd(), EPOLLIN, kWakeKey);
        thread_ = std::thread([this] { run(); });
    }
    ~TunnelLoop() { thread_.join(); }
    TunnelLoop(const TunnelLoop&) = delete;
    TunnelLoop& operator=(const TunnelLoop&) = delete;

private:
    using Clock = std::chrono::steady_clock;
    // epoll keys: the three descriptors of the listener, then two per tunnel (serial * 2 + side).
    static constexpr uint64_t kListenKey = 0, kStopKey = 1, kWakeKey = 2;
    enum class Stage { Resolving, Connecting, Asking, Carrying };

    struct Tunnel {
        uint64_t serial = 0;
        Fd client;
        // Set aside for the remote side from before the client was taken until that is opened.
        Fd reserve;
        std::string peer;
        Stage stage = Stage::Resolving;
        HostPort target;  // the gateway when there is one, else the remote
        std::vector<Endpoint> endpoints;
        size_t next = 0;
        std::string connect_error = "no address";
        Fd upstream;
        Clock::time_point deadline;
        std::string request;  // CONNECT to the gateway, and how much of it went out
        size_t sent = 0;
        std::string answer;
        std::optional<Flow> up;    // client to upstream
        std::optional<Flow> down;  // upstream to client
    };

    void watch(int fd, uint32_t events, uint64_t key) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = key;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
    }
    // An exclusive wake-up cannot be modified, only taken out and put back.
    void pause_accepting() { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_fd_, nullptr); }
    void resume_accepting() { watch(listen_fd_, kListenEvents, kListenKey); }

    void run() {
        std::array<epoll_event, 128> events;
        for (;;) {
            int timeout = -1;
            auto now = Clock::now();
            if (accept_paused_until_) {
                timeout = static_cast<int>(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(*accept_paused_until_ - now).count()));
            }
            if (waiting_ > 0 && (timeout < 0 || timeout > kDeadlineScanMs)) timeout = kDeadlineScanMs;
            int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                n = 0;  // cannot happen with a valid epoll descriptor; the timers below still run
            }
            bool stop = false;
            for (int i = 0; i < n; ++i) {
                uint64_t key = events[static_cast<size_t>(i)].data.u64;
                if (key == kStopKey) {
                    stop = true;
                } else if (key == kListenKey) {
                    accept_all();
                } else if (key == kWakeKey) {
                    take_resolved();
                } else {
                    on_ready(key / 2, key % 2 == 1, events[static_cast<size_t>(i)].events);
                }
            }
            if (stop) break;
            now = Clock::now();
            if (accept_paused_until_ && now >= *accept_paused_until_) {
                accept_paused_until_.reset();
                resume_accepting();
            }
            if (waiting_ > 0) expire(now);
        }
        for (auto& [serial, t] : tunnels_) hub_.publish(id_, halven::cli::DISCONNECTED, t->peer);
        tunnels_.clear();
        // Lookups still under way are not waited for: their answers find the inbox gone.
        drained_.count_down();
    }

    void accept_all() {
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            // A tunnel needs a second descriptor for its remote side: one is set aside before a client
            // is taken and kept until the remote side is opened, so that a client taken as descriptors
            // run out is not dropped for want of the other; it waits in the queue instead.
            Fd reserve, client;
            int err = 0;
            {
                std::shared_lock turn(descriptor_turn());
                reserve = Fd(::fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0));
                if (reserve) {
                    client = Fd(
                        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
                }
                if (!client) err = errno;
            }
            if (!client) {
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                    // Out of descriptors or memory: accept would fail at once again, so the port rests a
                    // little while connections end instead of spinning.
                    accept_.failed(err);
                    pause_accepting();
                    accept_paused_until_ = Clock::now() + std::chrono::milliseconds(kAcceptRetryMs);
                }
                // Anything else (nothing queued, a client that gave up while queued) concerns one client.
                return;
            }
            accept_.recovered();
            auto t = std::make_unique<Tunnel>();
            t->serial = next_serial_++;
            t->peer = socket_address_text(reinterpret_cast<sockaddr*>(&peer), len);
            t->client = std::move(client);
            t->reserve = std::move(reserve);
            watch(t->client.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, t->serial * 2);
            Tunnel& ref = *t;
            tunnels_[t->serial] = std::move(t);
            ++waiting_;
            hub_.publish(id_, halven::cli::CONNECTING, ref.peer);
            open_upstream(ref);
        }
    }

    void open_upstream(Tunnel& t) {
        const std::string& remote = conn_.remote_addr();
        if (conn_.has_halven_url() && !conn_.halven_url().empty()) {
            halven::Expected<HostPort, std::string> gateway = parse_gateway_url(conn_.halven_url());
            if (!gateway) return fail(t, gateway.error());
            t.target = std::move(gateway).value();
            halven::Expected<std::string, std::string> request = connect_request(remote);
            if (!request) return fail(t, request.error());
            t.request = std::move(request).value();
        } else {
            halven::Expected<HostPort, std::string> target = split_host_port(remote);
            if (!target) return fail(t, "remote address " + target.error());
            t.target = std::move(target).value();
        }
        halven::Expected<std::vector<Endpoint>, std::string> numeric = resolve_endpoints(t.target, true);
        if (!numeric) return fail(t, numeric.error());
        if (!numeric->empty()) return connect_to(t, std::move(numeric).value());
        lookups_.look_up(t.target, inbox_, t.serial);
    }

    void take_resolved() {
        for (NameLookups::Answer& r : inbox_->take()) {
            auto it = tunnels_.find(r.serial);
            if (it == tunnels_.end()) continue;  // the client has gone meanwhile
            if (!r.endpoints) {
                fail(*it->second, r.endpoints.error());
                continue;
            }
            connect_to(*it->second, std::move(r.endpoints).value());
        }
    }

    // Starts connecting to the target's addresses, unless one of them is a listening socket of
    // this process: the connection would come back to it, and be carried there again, until the
    // descriptors ran out.
    void connect_to(Tunnel& t, std::vector<Endpoint> endpoints) {
        for (const Endpoint& e : endpoints) {
            if (std::optional<std::string> own = own_.reached_by(e)) {
                return fail(t, "cannot connect to " + t.target.host + ":" + t.target.port + ": " + *own +
                                   " is a listening socket of this halven-cli, so the connection would only come "
                                   "back to it; the record's " +
                                   (t.request.empty() ? "remote address" : "gateway") + " must name another");
            }
        }
        t.endpoints = std::move(endpoints);
        try_next_address(t);
    }

    void try_next_address(Tunnel& t) {
        while (t.next < t.endpoints.size()) {
            const Endpoint& e = t.endpoints[t.next++];
            // Opened while the descriptor held for this side (the one set aside, or the socket of the
            // address tried before) is still open, so that no turn is needed; only where descriptors
            // have run out is the held one given up first, in a turn of its own.
            halven::Expected<Fd, int> fd = start_connect(e);
            if (!fd && (fd.error() == EMFILE || fd.error() == ENFILE)) {
                std::unique_lock turn(descriptor_turn());
                t.reserve.reset();
                t.upstream.reset();
                fd = start_connect(e);
            }
            t.reserve.reset();
            t.upstream.reset();
            if (!fd) {
                t.connect_error = std::strerror(fd.error());
                continue;
            }
            t.upstream = std::move(fd).value();
            t.stage = Stage::Connecting;
            if (t.next == 1) t.deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
            watch(t.upstream.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, t.serial * 2 + 1);
            return;
        }
        fail(t, "cannot connect to " + t.target.host + ":" + t.target.port + ": " + t.connect_error);
    }

    void on_ready(uint64_t serial, bool upstream_side, uint32_t events) {
        auto it = tunnels_.find(serial);
        if (it == tunnels_.end()) return;  // ended earlier in this round
        Tunnel& t = *it->second;
        switch (t.stage) {
            case Stage::Resolving:
                return;
            case Stage::Connecting:
                if (!upstream_side || !(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
                if (int err = connect_result(t.upstream.get()); err != 0) {
                    t.connect_error = std::strerror(err);
                    return try_next_address(t);
                }
                if (t.request.empty()) return carry(t, "");
                t.stage = Stage::Asking;
                t.deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
                return ask(t);
            case Stage::Asking:
                if (upstream_side) ask(t);
                return;
            case Stage::Carrying:
                return pump(t);
        }
    }

    // Sends the CONNECT request and reads the gateway's answer, as far as each goes now.
    void ask(Tunnel& t) {
        while (t.sent < t.request.size()) {
            ssize_t w = ::send(t.upstream.get(), t.request.data() + t.sent, t.request.size() - t.sent, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return fail(t, "gateway: " + std::string(std::strerror(errno)));
            }
            t.sent += static_cast<size_t>(w);
        }
        for (;;) {
            std::array<char, 4096> buf;
            ssize_t r = ::recv(t.upstream.get(), buf.data(), buf.size(), 0);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return fail(t, "gateway: " + std::string(std::strerror(errno)));
            }
            if (r == 0) return fail(t, "gateway closed the connection before answering CONNECT");
            t.answer.append(buf.data(), static_cast<size_t>(r));
            halven::Expected<std::optional<std::string>, std::string> early = check_connect_answer(t.answer);
            if (!early) return fail(t, early.error());
            if (*early) return carry(t, std::move(**early));
        }
    }

    void carry(Tunnel& t, std::string early) {
        t.stage = Stage::Carrying;
        --waiting_;
        t.up.emplace(t.client.get(), t.upstream.get(), "");
        t.down.emplace(t.upstream.get(), t.client.get(), std::move(early));
        t.request.clear();
        t.answer.clear();
        hub_.publish(id_, halven::cli::CONNECTED, t.peer);
        pump(t);
    }

    void pump(Tunnel& t) {
        halven::Expected<void, std::string> pumped = t.up->pump();
        if (pumped) pumped = t.down->pump();
        if (!pumped) {
            error_->set(pumped.error());
            hub_.publish(id_, halven::cli::DISCONNECTED, t.peer, pumped.error());
            return end(t);
        }
        if (t.up->finished() && t.down->finished()) {
            hub_.publish(id_, halven::cli::DISCONNECTED, t.peer);
            end(t);
        }
    }

    // A tunnel that could not be opened.
    void fail(Tunnel& t, const std::string& err) {
        log_error("listener " + id_ + ": connection from " + t.peer + " failed: " + err);
        error_->set(err);
        hub_.publish(id_, halven::cli::DISCONNECTED, t.peer, err);
        end(t);
    }

    // Closes both sockets (which takes them out of epoll) and forgets the tunnel.
    void end(Tunnel& t) {
        if (t.stage != Stage::Carrying) --waiting_;
        uint64_t serial = t.serial;  // t goes with the erase
        tunnels_.erase(serial);
    }

    void expire(Clock::time_point now) {
        std::vector<uint64_t> late;
        for (auto& [serial, t] : tunnels_) {
            if ((t->stage == Stage::Connecting || t->stage == Stage::Asking) && now >= t->deadline)
                late.push_back(serial);
        }
        for (uint64_t serial : late) {
            Tunnel& t = *tunnels_.at(serial);
            if (t.stage == Stage::Asking) {
                fail(t, "gateway: timed out");
            } else {
                fail(t, "cannot connect to " + t.target.host + ":" + t.target.port + ": timed out");
            }
        }
    }

    static constexpr int kDeadlineScanMs = 100;

    static constexpr uint32_t kListenEvents = EPOLLIN | EPOLLEXCLUSIVE;

    const std::string& id_;
    const halven::cli::Connection& conn_;
    int listen_fd_;
    Fd epoll_;
    std::shared_ptr<NameLookups::Inbox> inbox_;  // held weakly by the lookups under way
    NameLookups& lookups_;
    const OwnListeners& own_;
    StatusHub& hub_;
    std::shared_ptr<ListenerManager::ErrorSlot> error_;
    AcceptState& accept_;
    std::latch& drained_;  // counted down once this loop's tunnels are closed
    // Everything below is the loop thread's own.
    std::unordered_map<uint64_t, std::unique_ptr<Tunnel>> tunnels_;
    uint64_t next_serial_ = 2;  // its keys start at 4: 0..2 are the listener's own
    size_t waiting_ = 0;        // tunnels not yet carrying, which have deadlines
    std::optional<Clock::time_point> accept_paused_until_;
    std::thread thread_;
};

}  // namespace

// One running listener: its socket and the loops that accept on it and carry its tunnels. A
// single eventfd, once signalled, ends them all.
class ListenerManager::Active {
public:
    // The first loop's descriptors were opened by the caller, which reports their failure.
    Active(std::string id, halven::cli::Connection conn, TcpListener listening, Fd stop_fd, Fd epoll_fd,
           std::shared_ptr<NameLookups::Inbox> inbox, NameLookups& lookups, OwnListeners& own, StatusHub& hub,
           std::shared_ptr<ErrorSlot> error)
        : id_(std::move(id)),
          conn_(std::move(conn)),
          listen_fd_(std::move(listening.fd)),
          stop_fd_(std::move(stop_fd)),
          bound_(std::move(listening.bound)),
          own_entry_(own.add(listening.address)),
          hub_(hub),
          accept_(id_, hub, error),
          drained_(static_cast<std::ptrdiff_t>(loop_count())) {
        for (size_t i = 0; i < loop_count(); ++i) {
            // A later loop that cannot have descriptors or a thread of its own lets the others do its
            // share.
            if (i > 0) {
                epoll_fd = Fd(::epoll_create1(EPOLL_CLOEXEC));
                halven::Expected<std::shared_ptr<NameLookups::Inbox>, std::string> opened = NameLookups::Inbox::open();
                if (!epoll_fd || !opened) {
                    drained_.count_down();
                    continue;
                }
                inbox = std::move(opened).value();
            }
            try {
                loops_.push_back(std::make_unique<TunnelLoop>(id_, conn_, listen_fd_.get(), stop_fd_.get(),
                                                              std::move(epoll_fd), std::move(inbox), lookups, own, hub_,
                                                              error, accept_, drained_));
            } catch (const std::system_error& e) {
                thread_error_ = e.code().message();
                drained_.count_down();
            }
        }
    }

    ~Active() {
        signal_stop();
        // The port is released as soon as the loops have closed their tunnels, so the listener can
        // be started again on the same address at once.
        drained_.wait();
        listen_fd_.reset();
        bool carried = carrying();
        loops_.clear();
        if (carried) {
            log_info("listener " + id_ + ": stopped listening on " + bound_);
            hub_.publish(id_, halven::cli::NOT_LISTENING);
        }
    }

    void signal_stop() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
    }

    // Whether any loop carries its connections; when none could have a thread, why not.
    bool carrying() const { return !loops_.empty(); }
    const std::string& thread_error() const { return thread_error_; }
    const std::string& bound() const { return bound_; }
    const halven::cli::Connection& connection() const { return conn_; }

private:
    // A few loops carry more connections at once than one; beyond a handful they only cost
    // threads.
    static size_t loop_count() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

    std::string id_;
    halven::cli::Connection conn_;
    Fd listen_fd_;
    Fd stop_fd_;
    std::string bound_;
    OwnListeners::Entry own_entry_;
    StatusHub& hub_;
    AcceptState accept_;
    std::latch drained_;
    std::string thread_error_;
    std::vector<std::unique_ptr<TunnelLoop>> loops_;
};

ListenerManager::ListenerManager(StatusHub& hub, OwnListeners& own) : hub_(hub), own_(own) {}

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
        if (auto err = entry.error->get()) st.set_last_error(to_valid_utf8(*err));
    }
    return st;
}

ListenerStatus ListenerManager::start(const Record& record) {
    std::lock_guard control(control_);
    return start_controlled(record, "");
}

ListenerStatus ListenerManager::start_controlled(const Record& record, const std::string& former_addr) {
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
    Fd epoll_fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!stop_fd || !epoll_fd) return fail(std::string("cannot start listener: ") + std::strerror(errno));
    halven::Expected<std::shared_ptr<NameLookups::Inbox>, std::string> inbox = NameLookups::Inbox::open();
    if (!inbox) return fail("cannot start listener: " + inbox.error());
    const std::string wanted = conn.has_listen_addr() ? conn.listen_addr() : "";
    // A record without a listen address of its own keeps the port it was given before, where it
    // is still free: the application shows that address.
    halven::Expected<TcpListener, std::string> listening = halven::Unexpected(std::string());
    if (wanted.empty() && !former_addr.empty()) listening = open_tcp_listener(former_addr);
    if (!listening) listening = open_tcp_listener(wanted);
    if (!listening) return fail(listening.error());
    log_info("listener " + record.id() + ": listening on " + listening->bound);
    hub_.publish(record.id(), halven::cli::LISTENING);
    auto active =
        std::make_unique<Active>(record.id(), conn, std::move(listening).value(), std::move(stop_fd),
                                 std::move(epoll_fd), std::move(inbox).value(), lookups_, own_, hub_, entry.error);
    if (!active->carrying()) {
        std::string why = active->thread_error();
        active.reset();
        return fail("cannot start listener: no thread can be started for it (" + why + ")");
    }
    entry.active = std::move(active);
    return status_locked(entry);
}

void ListenerManager::refresh(const Record& record) {
    std::lock_guard control(control_);
    std::unique_ptr<Active> active;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(record.id());
        if (it == entries_.end() || !it->second.active) return;
        if (carries_alike(it->second.active->connection(), record.conn())) return;
        active = std::move(it->second.active);
    }
    log_info("listener " + record.id() + ": the record was saved; restarting with its new settings");
    std::string former = active->bound();
    active.reset();  // closes its connections to the old remote and releases the port
    start_controlled(record, former);
}

ListenerStatus ListenerManager::stop(const std::string& id) {
    std::lock_guard control(control_);
    return stop_controlled(id);
}

ListenerStatus ListenerManager::stop_controlled(const std::string& id) {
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
    std::lock_guard control(control_);
    stop_controlled(id);
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && !it->second.active) entries_.erase(it);
}

}  // namespace halven::api_process
