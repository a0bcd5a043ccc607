#include "cli/grpc_port.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <grpcpp/server_posix.h>

#include "cli/log.hpp"
#include "cli/own_listeners.hpp"
#include "cli/refusal_log.hpp"

namespace halven::api_process {

namespace {
// How long a failed accept waits before it is tried again: short, since the port is dead
// meanwhile, yet long enough not to spin while connections are still open.
constexpr int kAcceptRetryMs = 50;

// What every HTTP/2 client sends first (RFC 9113, section 3.4).
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// epoll keys: the port and the stop signal, then one serial per connection that has not begun.
constexpr uint64_t kListenKey = 0, kStopKey = 1;
}  // namespace

unsigned long long raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised{lim.rlim_max, lim.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur;
}

halven::Expected<void, std::string> require_loopback(const std::string& host, const std::vector<Endpoint>& resolved) {
    if (resolved.empty()) return halven::Unexpected(host + " resolves to no address");
    for (const Endpoint& e : resolved) {
        if (is_loopback_address(e)) continue;
        std::string text = socket_address_text(reinterpret_cast<const sockaddr*>(&e.addr), e.len);
        // The port is the one asked for; only the address tells.
        text = text.substr(0, text.rfind(':'));
        if (text.size() > 2 && text.front() == '[') text = text.substr(1, text.size() - 2);
        return halven::Unexpected(host + " resolves to " + text +
                                  ", which is not a loopback address; the gRPC port can tell whose a "
                                  "connection is only on this machine, so it is offered on loopback addresses only");
    }
    return {};
}

halven::Expected<std::unique_ptr<GrpcPort>, std::string> GrpcPort::open(const std::string& addr) {
    auto failed = [&](const std::string& why) { return halven::Unexpected("cannot listen on " + addr + ": " + why); };
    Fd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd) return failed(std::strerror(errno));
    Fd epoll_fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_fd) return failed(std::strerror(errno));
    halven::Expected<HostPort, std::string> hp = split_host_port(addr);
    if (!hp) return failed(hp.error());
    // The addresses that are checked are the ones bound: a second lookup could answer otherwise.
    halven::Expected<std::vector<Endpoint>, std::string> resolved = resolve_endpoints(*hp, false);
    if (!resolved) return failed(resolved.error());
    if (halven::Expected<void, std::string> checked = require_loopback(hp->host, *resolved); !checked)
        return failed(checked.error());
    HALVEN_TRY(listening, open_tcp_listener(*hp, *resolved));
    std::string fallback;
    halven::Expected<PeerOwners, std::string> owners = PeerOwners::open(listening.address, &fallback);
    if (!owners) {
        return halven::Unexpected("cannot serve " + listening.bound +
                                  " to its own user only: whose a connection is cannot be told (" + owners.error() +
                                  ")");
    }
    if (!fallback.empty()) {
        log_warning("whose a connection to the gRPC port is cannot be told by sock_diag (" + fallback +
                    "): /proc/net/tcp is read in its place, all of it for each new connection");
    }
    for (auto [fd, key] : {std::pair{listening.fd.get(), kListenKey}, std::pair{stop_fd.get(), kStopKey}}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = key;
        if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return failed(std::strerror(errno));
    }
    return std::unique_ptr<GrpcPort>(
        new GrpcPort(std::move(listening), std::move(stop_fd), std::move(epoll_fd), std::move(owners).value()));
}

GrpcPort::GrpcPort(TcpListener listening, Fd stop_fd, Fd epoll_fd, PeerOwners owners)
    : listen_fd_(std::move(listening.fd)),
      stop_fd_(std::move(stop_fd)),
      epoll_fd_(std::move(epoll_fd)),
      bound_(std::move(listening.bound)),
      address_(listening.address),
      owners_(std::move(owners)),
      own_uid_(::geteuid()) {}

GrpcPort::~GrpcPort() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
}

halven::Expected<void, std::string> GrpcPort::serve(grpc::Server& server) {
    try {
        acceptor_ = std::thread([this, &server] { accept_loop(server); });
    } catch (const std::system_error& e) {
        return halven::Unexpected("cannot accept gRPC connections: " + e.code().message());
    }
    return {};
}

std::optional<std::string> GrpcPort::refusal(int fd, const Endpoint& client) {
    Endpoint own;
    own.len = sizeof own.addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own.addr), &own.len) != 0)
        return std::string("whose it is cannot be told: its address cannot be read: ") + std::strerror(errno);
    halven::Expected<std::optional<PeerSocket>, std::string> found = owners_.client_of(place_of(own), place_of(client));
    if (!found) return "whose it is cannot be told: " + found.error();
    // What is left of a closed client socket in the tables is nobody's, and lists uid 0.
    const std::string gone = "its client closed it before it could be told whose it was";
    const std::optional<PeerSocket>& peer = *found;
    if (!peer || peer->inode == 0 || peer->state != kTcpEstablished) return gone;
    if (peer->uid != own_uid_ && peer->uid != 0) {
        return "it belongs to uid " + std::to_string(peer->uid) + ", and the port serves " +
               (own_uid_ == 0 ? std::string("root") : "uid " + std::to_string(own_uid_) + " and root") + " only";
    }
    // The socket found is the client's only while this end is still connected to it: had the
    // client's gone before the lookup, a socket of anybody could have taken its addresses since,
    // and the client's going would have ended this end.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_ESTABLISHED) return gone;
    return std::nullopt;
}

void GrpcPort::accept_loop(grpc::Server& server) {
    using Clock = std::chrono::steady_clock;
    // Connections that have not yet sent the whole preface. They are taken in order and all get
    // the same time, so the oldest is always the first to expire.
    struct Waiting {
        Fd fd;
        Clock::time_point deadline;
    };
    std::unordered_map<uint64_t, Waiting> waiting;
    std::deque<uint64_t> order;
    uint64_t next_serial = kStopKey + 1;
    bool failing = false;
    std::optional<Clock::time_point> paused_until;
    RefusalLog refusals;
    const int epoll = epoll_fd_.get();

    auto hand_over = [&](uint64_t serial) {
        auto it = waiting.find(serial);
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
        grpc::AddInsecureChannelFromFd(&server, it->second.fd.release());  // the server owns it from here
        waiting.erase(it);
    };
    // Hands the connection over once its preface is all in; closes it when it has ended, or
    // when what it sent is not HTTP/2.
    auto check = [&](uint64_t serial) {
        auto it = waiting.find(serial);
        if (it == waiting.end()) return;
        std::array<char, kPreface.size()> head;
        ssize_t r = ::recv(it->second.fd.get(), head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (r <= 0 ||
            std::string_view(head.data(), static_cast<size_t>(r)) != kPreface.substr(0, static_cast<size_t>(r))) {
            waiting.erase(it);
            return;
        }
        if (static_cast<size_t>(r) == kPreface.size()) hand_over(serial);
    };
    auto accept_some = [&] {
        for (int i = 0; i < 64; ++i) {
            Endpoint client;
            client.len = sizeof client.addr;
            Fd fd(::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&client.addr), &client.len,
                            SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) {
                int err = errno;
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                    // The client stays queued until descriptors are free again; meanwhile the port
                    // rests instead of spinning.
                    if (!failing)
                        log_error(std::string("cannot accept gRPC connections: ") + std::strerror(err) + "; retrying");
                    failing = true;
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, listen_fd_.get(), nullptr);
                    paused_until = Clock::now() + std::chrono::milliseconds(kAcceptRetryMs);
                }
                return;
            }
            if (failing) log_info("accepting gRPC connections again");
            failing = false;
            // Before anything is read: what another user sends is not this port's to look at.
            if (std::optional<std::string> why = refusal(fd.get(), client)) {
                std::string from = socket_address_text(reinterpret_cast<const sockaddr*>(&client.addr), client.len);
                if (std::optional<std::string> line = refusals.refused(from, *why, Clock::now())) log_warning(*line);
                continue;  // closes it
            }
            int one = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            uint64_t serial = next_serial++;
            epoll_event ev{};
            // Edge-triggered: bytes of the preface that are only peeked at do not wake the loop
            // again; more of them do.
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            ev.data.u64 = serial;
            if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
                // Where it cannot be watched, it is served as it is.
                grpc::AddInsecureChannelFromFd(&server, fd.release());
                continue;
            }
            waiting.emplace(serial, Waiting{std::move(fd), Clock::now() + kPrefaceTimeout});
            order.push_back(serial);
            check(serial);  // the preface may have come with the connection
        }
    };

    std::array<epoll_event, 64> events;
    for (;;) {
        while (!order.empty() && !waiting.contains(order.front())) order.pop_front();
        auto now = Clock::now();
        std::optional<Clock::time_point> wake;
        if (!order.empty()) wake = waiting.at(order.front()).deadline;
        if (paused_until && (!wake || *paused_until < *wake)) wake = paused_until;
        if (std::optional<Clock::time_point> due = refusals.due(); due && (!wake || *due < *wake)) wake = due;
        int timeout = -1;
        if (wake) {
            timeout = static_cast<int>(
                std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count()));
        }
        int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0) {
            if (errno != EINTR) {
                // Cannot happen with a valid epoll descriptor; rest rather than spin.
                pollfd p{stop_fd_.get(), POLLIN, 0};
                if (::poll(&p, 1, kAcceptRetryMs) != 0) return;
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            uint64_t key = events[static_cast<size_t>(i)].data.u64;
            if (key == kStopKey) return;
            if (key == kListenKey) {
                accept_some();
            } else {
                check(key);
            }
        }
        now = Clock::now();
        while (!order.empty()) {
            auto it = waiting.find(order.front());
            if (it != waiting.end() && it->second.deadline > now) break;
            if (it != waiting.end()) waiting.erase(it);  // closes it: no preface in time
            order.pop_front();
        }
        if (std::optional<std::string> line = refusals.summary(now)) log_warning(*line);
        if (paused_until && now >= *paused_until) {
            paused_until.reset();
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = kListenKey;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, listen_fd_.get(), &ev);
        }
    }
}

}  // namespace halven::api_process
