#pragma once

#include <sys/socket.h>

#include <string>

namespace halven_cli {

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

// Splits "host:port"; an empty host stays empty. Returns an error text, empty on success.
std::string split_host_port(const std::string& text, HostPort& out);

// "127.0.0.1:2202" or "[::1]:2202".
std::string socket_address_text(const sockaddr* addr, socklen_t len);

// Binds and listens on a listener address: ":2202" is 127.0.0.1:2202, empty is a free port on
// 127.0.0.1. Sets `bound` to the address actually bound. Returns an error text on failure.
std::string open_tcp_listener(const std::string& listen_addr, Fd& out, std::string& bound);

// Connects to `host:port`, giving up after `timeout_ms` or as soon as `stop_fd` turns readable.
std::string connect_tcp(const HostPort& target, int stop_fd, int timeout_ms, Fd& out);

// The gateway part of a `halven_url`: only plain http gateways can be reached from here.
std::string parse_gateway_url(const std::string& url, HostPort& out);

// Asks an HTTP proxy on `fd` to open a tunnel to `target` (HTTP/1.1 CONNECT) and reads its
// answer. Bytes that came after the answer's header belong to the tunnel: they land in `early`.
std::string http_connect(int fd, const std::string& target, int stop_fd, int timeout_ms,
                         std::string& early);

// Copies bytes both ways between `a` and `b` until both directions have ended (each side's
// end of stream is passed on as a half close), an error occurs or `stop_fd` turns readable.
// `early` is sent to `a` first. Returns an error text, empty when the connection ended cleanly.
std::string relay(int a, int b, int stop_fd, const std::string& early);

}  // namespace halven_cli
