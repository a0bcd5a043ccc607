#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/expected.hpp"

namespace halven::api_process {

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// A host and port taken apart from "host:port" or "[v6]:port".
struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port"; an empty host stays empty. The error text when `text` is not host:port.
halven::Expected<HostPort, std::string> split_host_port(const std::string& text);

// "127.0.0.1:2202" or "[::1]:2202".
std::string socket_address_text(const sockaddr* addr, socklen_t len);

// One address of a host and port, resolved.
struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// A listening socket and the address it is actually bound to.
struct TcpListener {
    Fd fd;
    std::string bound;
    Endpoint address;
};

// Binds and listens on a listener address: ":2202" is 127.0.0.1:2202, empty is a free port on
// 127.0.0.1. The error text on failure.
halven::Expected<TcpListener, std::string> open_tcp_listener(const std::string& listen_addr);
// Binds and listens on the first of `addresses`, resolved from `hp`, that can be had.
halven::Expected<TcpListener, std::string> open_tcp_listener(const HostPort& hp,
                                                             const std::vector<Endpoint>& addresses);

// Resolves `target` into the addresses to try in turn, never none. With `numeric_only` only a
// host written as an IP address is taken (nothing is looked up, so nothing waits); a name then
// gives an empty list, and no error: it is to be looked up without `numeric_only`.
halven::Expected<std::vector<Endpoint>, std::string> resolve_endpoints(const HostPort& target, bool numeric_only);

// Starts connecting a non-blocking socket to `e` without waiting for the answer; the errno of a
// failure, so that a caller can tell descriptors that have run out.
halven::Expected<Fd, int> start_connect(const Endpoint& e);
// Once a started connection turns writable: 0 when it stands, else the errno of its failure.
int connect_result(int fd);

// The gateway part of a `halven_url`: only plain http gateways can be reached from here.
halven::Expected<HostPort, std::string> parse_gateway_url(const std::string& url);

// The HTTP/1.1 CONNECT request that asks a gateway for a tunnel to `target`, or an error text
// when `target` cannot be sent.
halven::Expected<std::string, std::string> connect_request(const std::string& target);

// Reads the gateway's answer to CONNECT as far as it came in: nullopt while the header is not
// all in, then the bytes that came after it, which belong to the tunnel. An error text for a
// refusal or a malformed answer.
halven::Expected<std::optional<std::string>, std::string> check_connect_answer(const std::string& answer);

// One direction of a tunnel: the bytes read from `from` are written to `to`. Once the flow
// turns out to be a bulk transfer they go through a pipe with splice(2), so they are no longer
// copied through this process; before that, and where no pipe can be had, through a buffer.
// `head` is written first. Both sockets are non-blocking.
class Flow {
public:
    Flow(int from, int to, std::string head);
    Flow(Flow&&) noexcept = default;
    Flow& operator=(Flow&&) noexcept = default;

    // Moves whatever can be moved without waiting; at the end of `from`'s stream, and once all is
    // written, passes it on as a half close of `to`.
    halven::Expected<void, std::string> pump();
    bool finished() const { return shut_; }

private:
    static constexpr size_t kBuffer = 65536;
    static constexpr int kPipeSize = 1 << 20;
    void open_pipe();
    // Each tells whether it moved anything.
    halven::Expected<bool, std::string> write_out();
    halven::Expected<bool, std::string> read_in();

    int from_;
    int to_;
    Fd pipe_r_;
    Fd pipe_w_;
    size_t in_pipe_ = 0;
    size_t pipe_size_ = 0;
    bool pipe_tried_ = false;
    std::string buf_;  // the head, or everything where no pipe could be had
    size_t off_ = 0;
    bool eof_ = false;
    bool shut_ = false;
};

}  // namespace halven::api_process
