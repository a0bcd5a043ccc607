// The tunnel benchmark: tunnel_bench <gRPC port of a running halven-cli>. It stores two records
// in that halven-cli whose remotes are sinks of this program (one swallows what it gets and
// answers how much, one echoes), starts their listeners, and measures, taking turns with the
// same done directly to the sinks:
//   throughput      1 GiB sent over one connection until the sink has counted it all;
//   connections_500 500 connections opened at once, each echoing 1 KiB, then closed.
// It prints each round and, last, the ratio line (through the tunnel / direct).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "halven_cli.grpc.pb.h"

namespace pb = halven::cli;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tunnel_bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

size_t env_size(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A sink on a loopback port, served by one thread around epoll, so that it costs the same
// whichever way the bytes come. `Discard` reads until the end of stream and then answers the
// number of bytes it got (8 bytes) and closes; `Echo` sends back what it gets and closes at the
// end of stream.
class Sink {
public:
    enum class Kind { Discard, Echo };

    explicit Sink(Kind kind) : kind_(kind) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, SOMAXCONN) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            fail("cannot listen for a sink");
        }
        port_ = ntohs(a.sin_port);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{EPOLLIN, {.fd = listen_fd_}};
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_fd_, &ev);
        thread_ = std::thread([this] { run(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        for (auto& [fd, c] : conns_) ::close(fd);
        ::close(epoll_);
        ::close(listen_fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    struct Conn {
        unsigned long long count = 0;
        std::string pending;  // echo bytes the peer has not taken yet
    };

    void run() {
        std::vector<char> buf(1 << 20);
        epoll_event events[256];
        while (!stop_) {
            int n = ::epoll_wait(epoll_, events, 256, 50);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == listen_fd_) {
                    for (;;) {
                        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                        if (c < 0) break;
                        conns_[c] = Conn{};
                        epoll_event ev{EPOLLIN, {.fd = c}};
                        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &ev);
                    }
                    continue;
                }
                Conn& conn = conns_[fd];
                bool done = false;
                if (!conn.pending.empty()) {
                    ssize_t w = ::send(fd, conn.pending.data(), conn.pending.size(), MSG_NOSIGNAL);
                    if (w > 0) conn.pending.erase(0, static_cast<size_t>(w));
                }
                while (conn.pending.empty()) {
                    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
                    if (r < 0) {
                        done = errno != EAGAIN && errno != EWOULDBLOCK;
                        break;
                    }
                    if (r == 0) {
                        if (kind_ == Kind::Discard) {
                            [[maybe_unused]] ssize_t w = ::send(fd, &conn.count, sizeof conn.count, MSG_NOSIGNAL);
                        }
                        done = true;
                        break;
                    }
                    conn.count += static_cast<unsigned long long>(r);
                    if (kind_ == Kind::Echo) {
                        ssize_t w = ::send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
                        if (w < r) conn.pending.assign(buf.data() + std::max<ssize_t>(w, 0), buf.data() + r);
                    }
                }
                if (done) {
                    ::close(fd);
                    conns_.erase(fd);
                    continue;
                }
                epoll_event ev{conn.pending.empty() ? uint32_t{EPOLLIN} : uint32_t{EPOLLOUT}, {.fd = fd}};
                ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
            }
        }
    }

    Kind kind_;
    int listen_fd_ = -1;
    int port_ = 0;
    int epoll_ = -1;
    std::atomic<bool> stop_{false};
    std::map<int, Conn> conns_;
    std::thread thread_;
};

// Sends `total` bytes over one connection to `port` and waits for the sink's count; MiB/s.
double throughput(int port, size_t total) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    static std::vector<char> chunk(1 << 20, 'x');
    auto start = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("cannot connect for throughput");
    size_t sent = 0;
    while (sent < total) {
        ssize_t w = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
        if (w <= 0) fail(std::string("send: ") + std::strerror(errno));
        sent += static_cast<size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
    unsigned long long counted = 0;
    size_t got = 0;
    while (got < sizeof counted) {
        ssize_t r = ::recv(fd, reinterpret_cast<char*>(&counted) + got, sizeof counted - got, 0);
        if (r <= 0) fail("the sink did not answer its count");
        got += static_cast<size_t>(r);
    }
    double secs = seconds_since(start);
    ::close(fd);
    if (counted != total)
        fail("the sink counted " + std::to_string(counted) + " of " + std::to_string(total) + " bytes");
    return static_cast<double>(total) / (1 << 20) / secs;
}

// Opens `n` connections to `port` at once, sends 1 KiB on each, reads it back and closes;
// the seconds from the first connect to the last close.
double connections(int port, int n) {
    constexpr size_t kEcho = 1024;
    struct Client {
        int fd;
        size_t sent = 0;
        size_t got = 0;
    };
    std::vector<Client> clients;
    std::string message(kEcho, 'e');
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in a = loopback(port);
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            fail(std::string("connect: ") + std::strerror(errno));
        }
        clients.push_back({fd});
    }
    for (int i = 0; i < n; ++i) {
        epoll_event ev{EPOLLOUT, {.u32 = static_cast<uint32_t>(i)}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[static_cast<size_t>(i)].fd, &ev);
    }
    int open = n;
    std::vector<char> buf(kEcho);
    epoll_event events[512];
    while (open > 0) {
        int k = ::epoll_wait(ep, events, 512, 10000);
        if (k <= 0) fail("connections stalled with " + std::to_string(open) + " still open");
        for (int i = 0; i < k; ++i) {
            Client& c = clients[events[i].data.u32];
            if (events[i].events & (EPOLLERR | EPOLLHUP) && c.sent < kEcho) fail("a connection was refused or reset");
            if (c.sent < kEcho) {
                ssize_t w = ::send(c.fd, message.data() + c.sent, kEcho - c.sent, MSG_NOSIGNAL);
                if (w > 0) c.sent += static_cast<size_t>(w);
                if (c.sent == kEcho) {
                    epoll_event ev{EPOLLIN, {.u32 = events[i].data.u32}};
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
                continue;
            }
            ssize_t r = ::recv(c.fd, buf.data(), kEcho - c.got, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN)) fail("a connection ended before its echo");
            if (r > 0) c.got += static_cast<size_t>(r);
            if (c.got == kEcho) {
                ::close(c.fd);
                --open;
            }
        }
    }
    double secs = seconds_since(start);
    ::close(ep);
    return secs;
}

struct Listeners {
    std::string discard;
    std::string echo;
};

// Stores one record per sink in halven-cli and starts their listeners.
Listeners start_listeners(const std::string& grpc_port, const Sink& discard, const Sink& echo) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + grpc_port, grpc::InsecureChannelCredentials());
    auto config = pb::Config::NewStub(channel);
    auto listener = pb::Listener::NewStub(channel);
    pb::ListenerUpdateRequest update;
    update.set_connected(true);
    for (const Sink* sink : {&discard, &echo}) {
        pb::Record r, stored;
        r.mutable_conn()->set_name(sink == &discard ? "bench discard" : "bench echo");
        r.mutable_conn()->set_remote_addr(sink->address());
        grpc::ClientContext ctx;
        grpc::Status st = config->Upsert(&ctx, r, &stored);
        if (!st.ok()) fail("Upsert failed: " + st.error_message());
        update.add_connection_ids(stored.id());
    }
    grpc::ClientContext ctx;
    pb::ListenerStatusResponse started;
    grpc::Status st = listener->Update(&ctx, update, &started);
    if (!st.ok()) fail("Update failed: " + st.error_message());
    std::vector<std::string> addrs;
    for (const std::string& id : update.connection_ids()) {
        const pb::ListenerStatus& s = started.listeners().at(id);
        if (!s.listening()) fail("a listener did not start: " + s.last_error());
        addrs.push_back(s.listen_addr());
    }
    return {addrs[0], addrs[1]};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: tunnel_bench <gRPC port of halven-cli>");
    const size_t total = env_size("TUNNEL_BENCH_BYTES", size_t{1} << 30);
    const int rounds = static_cast<int>(env_size("TUNNEL_BENCH_ROUNDS", 5));
    const int concurrent = static_cast<int>(env_size("TUNNEL_BENCH_CONNECTIONS", 500));

    Sink discard(Sink::Kind::Discard);
    Sink echo(Sink::Kind::Echo);
    Listeners tunnel = start_listeners(argv[1], discard, echo);
    struct Side {
        const char* name;
        int discard_port;
        int echo_port;
        double best_mib_s = 0;
        double best_connections_s = 1e9;
    };
    Side direct{"direct", port_of(discard.address()), port_of(echo.address())};
    Side through{"tunnel", port_of(tunnel.discard), port_of(tunnel.echo)};

    // A short warm-up of both ways first: the first connections pay for things neither side
    // should be timed on.
    for (Side* s : {&direct, &through}) {
        throughput(s->discard_port, 16 << 20);
        connections(s->echo_port, 50);
    }
    for (int round = 1; round <= rounds; ++round) {
        // Turns alternate, so that neither side always meets a warmer or a quieter machine.
        Side* order[2] = {&direct, &through};
        if (round % 2 == 0) std::swap(order[0], order[1]);
        for (Side* s : order) {
            double mib_s = throughput(s->discard_port, total);
            double conn_s = connections(s->echo_port, concurrent);
            s->best_mib_s = std::max(s->best_mib_s, mib_s);
            s->best_connections_s = std::min(s->best_connections_s, conn_s);
            std::printf("round %d %s throughput_mib_s=%.0f connections_%d_ms=%.1f\n", round, s->name, mib_s, concurrent,
                        conn_s * 1e3);
            std::fflush(stdout);
        }
    }
    std::printf("best direct throughput_mib_s=%.0f connections_%d_ms=%.1f\n", direct.best_mib_s, concurrent,
                direct.best_connections_s * 1e3);
    std::printf("best tunnel throughput_mib_s=%.0f connections_%d_ms=%.1f\n", through.best_mib_s, concurrent,
                through.best_connections_s * 1e3);
    std::printf("tunnel ratio throughput=%.2f connections_%d=%.2f\n", through.best_mib_s / direct.best_mib_s,
                concurrent, through.best_connections_s / direct.best_connections_s);
    return 0;
}
