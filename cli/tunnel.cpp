#include "cli/tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace halven_cli {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

std::string resolve(const HostPort& hp, int flags, AddrInfoPtr& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0) return "cannot resolve " + hp.host + ":" + hp.port + ": " + ::gai_strerror(rc);
  out.reset(res);
  return {};
}

// Waits for `events` on `fd`; false on timeout or when `stop_fd` turned readable.
bool wait_for(int fd, short events, int stop_fd, std::chrono::steady_clock::time_point deadline,
              std::string& error) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "timed out";
      return false;
    }
    std::array<pollfd, 2> p{{{fd, events, 0}, {stop_fd, POLLIN, 0}}};
    int n = ::poll(p.data(), p.size(), static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      return false;
    }
    if (p[1].revents) {
      error = "stopped";
      return false;
    }
    if (p[0].revents) return true;
  }
}

bool valid_port(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(port) <= 65535;
}

}  // namespace

std::string split_host_port(const std::string& text, HostPort& out) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return "\"" + text + "\" is not host:port";
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return "\"" + text + "\" is not host:port";
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return "\"" + text + "\" is not host:port (write IPv6 hosts as [host]:port)";
  }
  if (!valid_port(port)) return "\"" + text + "\" has no valid port";
  out = {host, port};
  return {};
}

std::string socket_address_text(const sockaddr* addr, socklen_t len) {
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> serv{};
  if (::getnameinfo(addr, len, host.data(), host.size(), serv.data(), serv.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (addr->sa_family == AF_INET6) return "[" + std::string(host.data()) + "]:" + serv.data();
  return std::string(host.data()) + ":" + serv.data();
}

std::string open_tcp_listener(const std::string& listen_addr, Fd& out, std::string& bound) {
  HostPort hp{"127.0.0.1", "0"};
  if (!listen_addr.empty()) {
    if (std::string err = split_host_port(listen_addr, hp); !err.empty()) return "listen address " + err;
    if (hp.host.empty()) hp.host = "127.0.0.1";
  }
  AddrInfoPtr addrs;
  if (std::string err = resolve(hp, AI_PASSIVE, addrs); !err.empty()) return err;
  std::string error;
  for (addrinfo* ai = addrs.get(); ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      error = errno_text(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
        !set_nonblocking(fd.get())) {
      error = errno_text(errno);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    bound = socket_address_text(reinterpret_cast<sockaddr*>(&ss), len);
    out = std::move(fd);
    return {};
  }
  return "cannot listen on " + hp.host + ":" + hp.port + ": " + error;
}

std::string connect_tcp(const HostPort& target, int stop_fd, int timeout_ms, Fd& out) {
  std::string name = target.host + ":" + target.port;
  if (target.host.empty()) return "cannot connect to " + name + ": no host";
  AddrInfoPtr addrs;
  if (std::string err = resolve(target, 0, addrs); !err.empty()) return err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string error = "no address";
  for (addrinfo* ai = addrs.get(); ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      error = errno_text(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = errno_text(errno);
        continue;
      }
      if (!wait_for(fd.get(), POLLOUT, stop_fd, deadline, error)) {
        if (error == "stopped") break;
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        error = errno_text(soerr);
        continue;
      }
    }
    out = std::move(fd);
    return {};
  }
  return "cannot connect to " + name + ": " + error;
}

std::string parse_gateway_url(const std::string& url, HostPort& out) {
  auto starts = [&](const char* prefix) {
    size_t n = std::strlen(prefix);
    if (url.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (starts("https://")) {
    return "gateway " + url + " uses https, which this halven-cli cannot reach; only http:// gateways are supported here";
  }
  if (!starts("http://")) return "gateway URL \"" + url + "\" is not an http:// URL";
  std::string rest = url.substr(7);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) {
    return "gateway URL \"" + url + "\" carries user information, which is not supported";
  }
  bool bracketed = !authority.empty() && authority.front() == '[';
  size_t colon = authority.rfind(':');
  bool has_port = colon != std::string::npos && (!bracketed || authority.find(']') < colon);
  if (!has_port) authority += ":80";
  HostPort hp;
  if (std::string err = split_host_port(authority, hp); !err.empty() || hp.host.empty()) {
    return "gateway URL \"" + url + "\" has no valid host and port";
  }
  out = hp;
  return {};
}

std::string http_connect(int fd, const std::string& target, int stop_fd, int timeout_ms,
                         std::string& early) {
  // The target goes into the request line: anything that could end the line or the header
  // would let a record's text add requests of its own.
  if (target.empty() || std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return "remote address \"" + target + "\" cannot be sent to a gateway";
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  size_t sent = 0;
  std::string error;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_for(fd, POLLOUT, stop_fd, deadline, error)) return "gateway: " + error;
        continue;
      }
      if (errno == EINTR) continue;
      return "gateway: " + errno_text(errno);
    }
    sent += static_cast<size_t>(n);
  }
  constexpr size_t kMaxHeader = 16384;
  std::string answer;
  size_t end = std::string::npos;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() > kMaxHeader) return "gateway answered CONNECT with an over-long header";
    if (!wait_for(fd, POLLIN, stop_fd, deadline, error)) return "gateway: " + error;
    std::array<char, 4096> buf;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return "gateway: " + errno_text(errno);
    }
    if (n == 0) return "gateway closed the connection before answering CONNECT";
    answer.append(buf.data(), static_cast<size_t>(n));
  }
  std::string status_line = answer.substr(0, answer.find("\r\n"));
  bool ok = status_line.size() >= 12 && status_line.compare(0, 7, "HTTP/1.") == 0 &&
            status_line[8] == ' ' && status_line[9] == '2';
  if (!ok) return "gateway refused CONNECT: " + status_line;
  early = answer.substr(end + 4);
  return {};
}

std::string relay(int a, int b, int stop_fd, const std::string& early) {
  set_nonblocking(a);
  set_nonblocking(b);
  struct Direction {
    int from;
    int to;
    std::string buf;
    size_t off = 0;
    bool eof = false;
    bool shut = false;
  };
  std::array<Direction, 2> dirs{{{a, b, {}}, {b, a, early}}};  // [1] carries b -> a
  std::array<char, 65536> chunk;
  for (;;) {
    for (Direction& d : dirs) {
      if (d.eof && d.off == d.buf.size() && !d.shut) {
        ::shutdown(d.to, SHUT_WR);
        d.shut = true;
      }
    }
    if (dirs[0].shut && dirs[1].shut) return {};
    short ev_a = 0, ev_b = 0;
    for (Direction& d : dirs) {
      short& ev_from = d.from == a ? ev_a : ev_b;
      short& ev_to = d.to == a ? ev_a : ev_b;
      if (d.off < d.buf.size()) {
        ev_to |= POLLOUT;
      } else if (!d.eof) {
        ev_from |= POLLIN;
      }
    }
    // A socket with nothing asked of it is left out: its hang-up would otherwise wake poll
    // again and again.
    std::array<pollfd, 3> p{{{stop_fd, POLLIN, 0}, {ev_a ? a : -1, ev_a, 0}, {ev_b ? b : -1, ev_b, 0}}};
    int n = ::poll(p.data(), p.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    if (p[0].revents) return {};
    for (Direction& d : dirs) {
      const pollfd& pf_from = d.from == a ? p[1] : p[2];
      const pollfd& pf_to = d.to == a ? p[1] : p[2];
      if (d.off < d.buf.size() && pf_to.revents) {
        ssize_t w = ::send(d.to, d.buf.data() + d.off, d.buf.size() - d.off, MSG_NOSIGNAL);
        if (w < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno_text(errno);
        } else {
          d.off += static_cast<size_t>(w);
          if (d.off == d.buf.size()) {
            d.buf.clear();
            d.off = 0;
          }
        }
      } else if (d.off == d.buf.size() && !d.eof && pf_from.revents) {
        ssize_t r = ::recv(d.from, chunk.data(), chunk.size(), 0);
        if (r < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno_text(errno);
        } else if (r == 0) {
          d.eof = true;
        } else {
          d.buf.assign(chunk.data(), static_cast<size_t>(r));
          d.off = 0;
        }
      }
    }
  }
}

}  // namespace halven_cli
