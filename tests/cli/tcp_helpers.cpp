/*
 * Provides loopback network fixtures for CLI tests. Socket owns a descriptor and adds
 * deadline-bounded send and receive helpers, and connect_to opens client connections. EchoServer
 * and ConnectProxy share one lifecycle: listen_loopback binds a kernel-chosen loopback port, an
 * acceptor thread runs accept_loop and starts one worker per connection into a mutex-guarded list,
 * and the destructor sets stop, joins the acceptor and then every worker. ConnectProxy records
 * each request head before it answers, and on a 200 it tunnels bytes with pump in both directions.
 * SilentNameServer binds UDP port 53 on a per-process loopback address and counts datagrams on a
 * reader thread without replying.
 */
#include "tests/cli/tcp_helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace halven::api_process::test {

// Only a descriptor that is still held gets closed; a default or moved-from Socket holds -1 and
// closes nothing.
Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

// The self-check stops a self-move from closing the descriptor it is about to keep. Otherwise the
// old descriptor is closed before ownership moves, and the source is left at -1.
Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of SIGPIPE, so the call returns false and the test process keeps
// running. EINTR is retried, and a zero-byte send counts as failure.
bool Socket::send_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// May return fewer than `n` bytes, so callers must check the size. Each recv asks for no more than
// what is still missing, which leaves later bytes queued for the next call. The deadline is fixed
// once, so a slow trickle of data cannot stretch the total wait.
std::string Socket::receive(size_t n, int timeout_ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::array<char, 65536> buf;
        ssize_t r = ::recv(fd_, buf.data(), std::min(buf.size(), n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf.data(), static_cast<size_t>(r));
    }
    return out;
}

// Reads and discards one byte at a time while data keeps arriving, so pending data is not taken
// for a close. Only recv returning 0 or an error gives true; running out of time gives false.
bool Socket::closed_by_peer(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        ssize_t r = ::recv(fd_, &c, 1, 0);
        if (r <= 0) return true;
    }
}

std::string Socket::local_address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    std::array<char, INET_ADDRSTRLEN> host{};
    ::inet_ntop(AF_INET, &a.sin_addr, host.data(), host.size());
    return std::string(host.data()) + ":" + std::to_string(ntohs(a.sin_port));
}

void watch_each(std::vector<Socket>& sockets, int timeout_ms, const std::function<bool(size_t)>& settled) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<bool> done(sockets.size(), false);
    size_t left = sockets.size();
    // The first pass runs even if the deadline has already passed. With timeout_ms 0, its poll
    // does not wait, so the call is a single non-blocking look.
    for (bool first = true; left > 0 && (first || std::chrono::steady_clock::now() < deadline); first = false) {
        std::vector<pollfd> p;
        std::vector<size_t> which;
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (done[i]) continue;
            p.push_back({sockets[i].get(), POLLIN, 0});
            which.push_back(i);
        }
        // Each later poll waits at most 100 ms, so the deadline is checked about that often; the
        // poll set is rebuilt without settled sockets, and `which` maps each slot back to an
        // index.
        if (::poll(p.data(), p.size(), timeout_ms > 0 ? 100 : 0) <= 0) continue;
        for (size_t k = 0; k < p.size(); ++k) {
            // revents also carries POLLHUP and POLLERR, which poll reports without being asked, so
            // a reset peer is offered to `settled` too.
            if (p[k].revents && settled(which[k])) {
                done[which[k]] = true;
                --left;
            }
        }
    }
}

// Counts down once for each socket whose recv returns end of stream or an error. Bytes that arrive
// are read and thrown away, and EAGAIN leaves the socket pending. Example: with three sockets
// where one peer closes, one keeps sending and one stays silent, the result is 2.
size_t still_open(std::vector<Socket>& sockets, int timeout_ms) {
    size_t open = sockets.size();
    watch_each(sockets, timeout_ms, [&](size_t i) {
        std::array<char, 4096> buf;
        ssize_t got = ::recv(sockets[i].get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (got > 0 || (got < 0 && errno == EAGAIN)) return false;
        --open;
        return true;
    });
    return open;
}

// Returns an empty Socket, false in a boolean test, when connect fails; the attempted descriptor
// is then closed by s's destructor.
Socket connect_to(const std::string& host, int port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Socket();
    return s;
}

Socket connect_to(const std::string& address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Socket();
    return connect_to(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
}

namespace {

// The zeroed sin_port asks the kernel for a free port, and getsockname reads the chosen one back
// into `port`. Any failing step throws, so no server thread starts without a listener.
int listen_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Accepts until `stop` is set, handing each connection to `serve` on a thread of its own.
template <typename Serve>
void accept_loop(int listen_fd, std::atomic<bool>& stop, std::mutex& mutex, std::vector<std::thread>& workers,
                 Serve serve) {
    // The 50 ms poll bounds how long a set `stop` goes unnoticed; a bare accept4 would block until
    // the next client arrives.
    while (!stop) {
        pollfd p{listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex);
        // Each worker receives its own copy of `serve` and the accepted descriptor, which `serve`
        // must close.
        workers.emplace_back([serve, fd] { serve(fd); });
    }
}

// Copies from `from` to `to` until end of stream, then half-closes `to`.
void pump(int from, int to) {
    std::array<char, 65536> buf;
    for (;;) {
        ssize_t r = ::recv(from, buf.data(), buf.size(), 0);
        // End of stream, an error, or a short send ends the copy. The half-close below then
        // signals end of stream to the reader of `to`, while the opposite direction can keep
        // flowing.
        if (r <= 0) break;
        if (::send(to, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL) != r) break;
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace

EchoServer::EchoServer() {
    // The listener and port must be set before the acceptor starts, because that thread reads
    // listen_fd_ through `this`.
    listen_fd_ = listen_loopback(port_);
    acceptor_ =
        std::thread([this] { accept_loop(listen_fd_, stop_, mutex_, workers_, [this](int fd) { serve(fd); }); });
}

// Joining the acceptor first guarantees workers_ no longer grows while it is walked; the listener
// is closed last.
EchoServer::~EchoServer() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& t : workers_) t.join();
    ::close(listen_fd_);
}

void EchoServer::serve(int fd) {
    // Polls so that a peer that never closes cannot keep the test from ending.
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        std::array<char, 65536> buf;
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        if (::send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL) != r) break;
    }
    ::close(fd);
}

ConnectProxy::ConnectProxy(std::string status_line) : status_line_(std::move(status_line)) {
    listen_fd_ = listen_loopback(port_);
    acceptor_ =
        std::thread([this] { accept_loop(listen_fd_, stop_, mutex_, workers_, [this](int fd) { serve(fd); }); });
}

ConnectProxy::~ConnectProxy() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& t : workers_) t.join();
    ::close(listen_fd_);
}

// Returns a copy taken under the lock, because workers append to the list concurrently.
std::vector<std::string> ConnectProxy::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Wrapping fd in a Socket closes the client on every return path below.
void ConnectProxy::serve(int fd) {
    Socket client(fd);
    std::string head;
    // Reads one byte per call so that nothing after the blank line is consumed, since those bytes
    // belong to the tunnel. The head is capped at 16384 bytes, and silence for 5 s or a close ends
    // the connection without any answer.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        std::string more = client.receive(1, 5000);
        if (more.empty()) return;
        head += more;
    }
    {
        std::lock_guard lock(mutex_);
        // The head is stored before any reply, so requests() also lists CONNECTs that were
        // refused.
        requests_.push_back(head);
    }
    // rfind at position 0 is a prefix test. Any other status is sent with an empty body, and no
    // tunnel is opened.
    if (status_line_.rfind("HTTP/1.1 200", 0) != 0) {
        client.send_all(status_line_ + "\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // "CONNECT host:port HTTP/1.1"
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    Socket target = connect_to(head.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!target) {
        client.send_all("HTTP/1.1 502 Bad Gateway\r\n\r\n");
        return;
    }
    client.send_all(status_line_ + "\r\n\r\n");
    // Client-to-target copying runs on its own thread while this thread copies the other way.
    // Joining it before returning keeps `client` and `target`, which the lambda captures by
    // reference, alive until both directions finish.
    std::thread up([&] { pump(client.get(), target.get()); });
    pump(target.get(), client.get());
    up.join();
}

SilentNameServer::SilentNameServer() {
    // An address apart for each test process, so that tests running at once do not share one.
    for (uint32_t tries = 0; tries < 16 && fd_ < 0; ++tries) {
        // Up to 16 addresses are tried, and the first that binds is kept. Example: pid 1000 on try
        // 0 gives n = 16000, so the third octet is 62 and the fourth is 128|1 = 129; the |1 also
        // means the last octet is never 0.
        uint32_t n = static_cast<uint32_t>(::getpid()) * 16 + tries;
        address_ = "127.53." + std::to_string((n >> 8) & 0xff) + "." + std::to_string((n & 0xff) | 1);
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            fd_ = fd;
        } else {
            error_ = "cannot serve names on " + address_ + ":53: " + std::strerror(errno);
            ::close(fd);
        }
    }
    // Without a bound socket no reader starts and error() stays non-empty; the destructor checks
    // joinable for this case.
    if (fd_ < 0) return;
    error_.clear();
    // Each non-empty datagram is counted and never answered; the 50 ms poll lets stop_ end the
    // thread promptly.
    reader_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::array<char, 4096> buf;
            if (::recv(fd_, buf.data(), buf.size(), 0) > 0) ++queries_;
        }
    });
}

SilentNameServer::~SilentNameServer() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
}

// Example: resolv_conf(2) gives "nameserver <address_>" and "options timeout:2 attempts:1". With a
// single attempt, a lookup waits about one timeout before it fails.
std::string SilentNameServer::resolv_conf(int timeout_s) const {
    return "nameserver " + address_ + "\noptions timeout:" + std::to_string(timeout_s) + " attempts:1\n";
}

}  // namespace halven::api_process::test
