#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halven::api_process::test {

// An owned socket.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&& o) noexcept;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    bool send_all(const std::string& data);
    // Reads until `n` bytes came, the peer closed, or `timeout_ms` passed.
    std::string receive(size_t n, int timeout_ms = 5000);
    // Whether the peer closes (end of stream or reset) within `timeout_ms`.
    bool closed_by_peer(int timeout_ms = 5000);
    std::string local_address() const;  // "127.0.0.1:<port>"

private:
    int fd_ = -1;
};

// Polls `sockets` until `settled` has said yes of each, or `timeout_ms` has passed; it is asked
// of each socket that turns readable. At least one look is taken, even with no time to wait.
void watch_each(std::vector<Socket>& sockets, int timeout_ms, const std::function<bool(size_t)>& settled);
// How many of `sockets` the peer has not closed yet, waiting at most `timeout_ms` for all.
size_t still_open(std::vector<Socket>& sockets, int timeout_ms);

Socket connect_to(const std::string& host, int port);
// Splits "127.0.0.1:5000" and connects.
Socket connect_to(const std::string& address);

// Answers every connection with the bytes it receives until the peer closes its side.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void serve(int fd);
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A small HTTP proxy that understands CONNECT: it answers `status_line` and, when that is a
// 200, connects to the requested target and carries bytes both ways.
class ConnectProxy {
public:
    explicit ConnectProxy(std::string status_line = "HTTP/1.1 200 Connection established");
    ~ConnectProxy();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request heads that came in, each up to its blank line.
    std::vector<std::string> requests();

private:
    void serve(int fd);
    std::string status_line_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A name server on UDP port 53 of a loopback address of its own that reads every query and never
// answers one, as an overloaded or unreachable server does: a lookup through it waits for the
// resolver's timeout. Port 53 needs root.
class SilentNameServer {
public:
    SilentNameServer();
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    // Whether it could take a port; the reason when it could not.
    const std::string& error() const { return error_; }
    // A resolv.conf that sends every lookup here and gives up after `timeout_s` seconds.
    std::string resolv_conf(int timeout_s) const;
    size_t queries() const { return queries_; }

private:
    int fd_ = -1;
    std::string address_;
    std::string error_;
    std::atomic<size_t> queries_{0};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace halven::api_process::test
