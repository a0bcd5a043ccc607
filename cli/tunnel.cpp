#include "cli/tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace halven::api_process {

// fd_ is set to -1 afterwards, so a second reset closes nothing.
void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    // The current flags are read and O_NONBLOCK is added, so the other status flags stay as they
    // were; false if either fcntl fails.
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct AddrInfoFree {
    void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

halven::Expected<AddrInfoPtr, std::string> resolve(const HostPort& hp, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV makes getaddrinfo take the port only as a number, never as a service name.
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
    if (rc != 0) return halven::Unexpected("cannot resolve " + hp.host + ":" + hp.port + ": " + ::gai_strerror(rc));
    return AddrInfoPtr(res);
}

std::vector<Endpoint> endpoints_of(const addrinfo* list) {
    std::vector<Endpoint> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        Endpoint e;
        // Each address is copied together with its length, so the list outlives the addrinfo chain
        // freed by AddrInfoPtr.
        std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
        e.len = ai->ai_addrlen;
        out.push_back(e);
    }
    return out;
}

bool valid_port(const std::string& port) {
    // At most five digits are allowed, so stoi cannot overflow; "65536" passes that test but fails
    // the range check, and "0" passes.
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoi(port) <= 65535;
}

}  // namespace

halven::Expected<HostPort, std::string> split_host_port(const std::string& text) {
    std::string host, port;
    // Example: "[::1]:8080" gives host "::1" and port "8080"; "[::1]" alone is refused because
    // nothing follows the bracket.
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return halven::Unexpected("\"" + text + "\" is not host:port");
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits the text: "a:b:80" would give host "a:b", which is refused with
        // the IPv6 hint; ":80" gives an empty host, which callers handle.
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return halven::Unexpected("\"" + text + "\" is not host:port");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos)
            return halven::Unexpected("\"" + text + "\" is not host:port (write IPv6 hosts as [host]:port)");
    }
    if (!valid_port(port)) return halven::Unexpected("\"" + text + "\" has no valid port");
    return HostPort{host, port};
}

std::string socket_address_text(const sockaddr* addr, socklen_t len) {
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> serv{};
    if (::getnameinfo(addr, len, host.data(), host.size(), serv.data(), serv.size(), NI_NUMERICHOST | NI_NUMERICSERV) !=
        0) {
        return "?";
    }
    // IPv6 hosts are bracketed so the text parses back through split_host_port.
    if (addr->sa_family == AF_INET6) return "[" + std::string(host.data()) + "]:" + serv.data();
    return std::string(host.data()) + ":" + serv.data();
}

halven::Expected<TcpListener, std::string> open_tcp_listener(const std::string& listen_addr) {
    // Port 0 lets the kernel pick a free port; a listen address with an empty host, such as
    // ":9000", also binds to loopback.
    HostPort hp{"127.0.0.1", "0"};
    if (!listen_addr.empty()) {
        halven::Expected<HostPort, std::string> split = split_host_port(listen_addr);
        if (!split) return halven::Unexpected("listen address " + split.error());
        hp = std::move(split).value();
        if (hp.host.empty()) hp.host = "127.0.0.1";
    }
    HALVEN_TRY(addrs, resolve(hp, AI_PASSIVE));
    return open_tcp_listener(hp, endpoints_of(addrs.get()));
}

halven::Expected<TcpListener, std::string> open_tcp_listener(const HostPort& hp,
                                                             const std::vector<Endpoint>& addresses) {
    // error keeps the last failure, so "no address" is reported only when the list is empty.
    std::string error = "no address";
    for (const Endpoint& e : addresses) {
        Fd fd(::socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            error = errno_text(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) != 0 ||
            ::listen(fd.get(), SOMAXCONN) != 0 || !set_nonblocking(fd.get())) {
            error = errno_text(errno);
            continue;
        }
        TcpListener listening;
        // getsockname needs the buffer size in len, and it reports the real port when 0 was asked
        // for.
        listening.address.len = sizeof listening.address.addr;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&listening.address.addr), &listening.address.len);
        listening.bound =
            socket_address_text(reinterpret_cast<const sockaddr*>(&listening.address.addr), listening.address.len);
        listening.fd = std::move(fd);
        return listening;
    }
    return halven::Unexpected("cannot listen on " + hp.host + ":" + hp.port + ": " + error);
}

halven::Expected<std::vector<Endpoint>, std::string> resolve_endpoints(const HostPort& target, bool numeric_only) {
    if (target.host.empty())
        return halven::Unexpected("cannot connect to " + target.host + ":" + target.port + ": no host");
    halven::Expected<AddrInfoPtr, std::string> found = resolve(target, numeric_only ? AI_NUMERICHOST : 0);
    if (!found) {
        // In numeric mode any resolve failure yields an empty list rather than an error, so the
        // caller falls back to looking the host up by name.
        if (numeric_only) return std::vector<Endpoint>{};  // a name, to be looked up
        return halven::Unexpected(std::move(found).error());
    }
    std::vector<Endpoint> endpoints = endpoints_of(found->get());
    if (endpoints.empty())
        return halven::Unexpected("cannot connect to " + target.host + ":" + target.port + ": no address");
    return endpoints;
}

halven::Expected<Fd, int> start_connect(const Endpoint& e) {
    Fd fd(::socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return halven::Unexpected(errno);
    // A nonblocking connect usually reports EINPROGRESS, which counts as started; connect_result
    // later reads the outcome.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) != 0 && errno != EINPROGRESS) {
        return halven::Unexpected(errno);
    }
    return fd;
}

int connect_result(int fd) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // 0 means connected; any other value is the errno of the failed connect, or of getsockopt
    // itself.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errno;
    return soerr;
}

halven::Expected<HostPort, std::string> parse_gateway_url(const std::string& url) {
    auto starts = [&](const char* prefix) {
        size_t n = std::strlen(prefix);
        if (url.size() < n) return false;
        for (size_t i = 0; i < n; ++i) {
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        }
        return true;
    };
    if (starts("https://")) {
        return halven::Unexpected(
            "gateway " + url +
            " uses https, which this halven-cli cannot reach; only http:// gateways are supported here");
    }
    if (!starts("http://")) return halven::Unexpected("gateway URL \"" + url + "\" is not an http:// URL");
    std::string rest = url.substr(7);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string::npos) {
        return halven::Unexpected("gateway URL \"" + url + "\" carries user information, which is not supported");
    }
    bool bracketed = !authority.empty() && authority.front() == '[';
    size_t colon = authority.rfind(':');
    bool has_port = colon != std::string::npos && (!bracketed || authority.find(']') < colon);
    if (!has_port) authority += ":80";
    halven::Expected<HostPort, std::string> hp = split_host_port(authority);
    if (!hp || hp->host.empty()) return halven::Unexpected("gateway URL \"" + url + "\" has no valid host and port");
    return hp;
}

halven::Expected<std::string, std::string> connect_request(const std::string& target) {
    // The target goes into the request line: anything that could end the line or the header
    // would let a record's text add requests of its own.
    if (target.empty() ||
        std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        // Any byte up to 0x20 (every control character and space) or 0x7f is refused; "host:22"
        // becomes "CONNECT host:22 HTTP/1.1\r\nHost: host:22\r\n\r\n".
        return halven::Unexpected("remote address \"" + target + "\" cannot be sent to a gateway");
    }
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

halven::Expected<std::optional<std::string>, std::string> check_connect_answer(const std::string& answer) {
    constexpr size_t kMaxHeader = 16384;
    size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) {
        // Until the blank line arrives, an empty optional means "read more", unless more than
        // 16384 bytes have come without it.
        if (answer.size() > kMaxHeader) return halven::Unexpected("gateway answered CONNECT with an over-long header");
        return std::optional<std::string>();
    }
    std::string status_line = answer.substr(0, answer.find("\r\n"));
    // The line must hold at least "HTTP/1.x 2xx", twelve characters: "HTTP/1.1 200 Connection
    // established" passes, while "HTTP/1.1 407 Proxy Authentication Required" is refused.
    bool ok = status_line.size() >= 12 && status_line.compare(0, 7, "HTTP/1.") == 0 && status_line[8] == ' ' &&
              status_line[9] == '2';
    if (!ok) return halven::Unexpected("gateway refused CONNECT: " + status_line);
    // Bytes after the header already belong to the tunnel, so they are returned for the caller to
    // forward.
    return std::optional<std::string>(answer.substr(end + 4));
}

// head starts out as buf_, so write_out sends it to `to` before anything is read from `from`.
Flow::Flow(int from, int to, std::string head) : from_(from), to_(to), buf_(std::move(head)) {}

void Flow::open_pipe() {
    // pipe_tried_ is set first, so a failed pipe2 is never tried again and the flow keeps copying.
    pipe_tried_ = true;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;  // no descriptor left: copying works too
    pipe_r_ = Fd(fds[0]);
    pipe_w_ = Fd(fds[1]);
    // A larger pipe moves more per call. The pages of pipes count against a limit shared by all of
    // the user's programs, which is why only a bulk transfer gets a pipe at all.
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    int size = ::fcntl(fds[1], F_GETPIPE_SZ);
    // If the size cannot be read back, 4096 is assumed, which keeps read_in's limit positive.
    pipe_size_ = size > 0 ? static_cast<size_t>(size) : 4096;
}

halven::Expected<bool, std::string> Flow::write_out() {
    bool progressed = false;
    // Buffered bytes always go out before piped ones, and read_in reads nothing while the buffer
    // holds any, so bytes keep their order across the switch to the pipe.
    while (off_ < buf_.size()) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE as an error instead of raising SIGPIPE.
        ssize_t w = ::send(to_, buf_.data() + off_, buf_.size() - off_, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            // The socket is full: the result says only whether anything was sent, and the rest
            // waits in buf_ for the next call.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return progressed;
            return halven::Unexpected(errno_text(errno));
        }
        off_ += static_cast<size_t>(w);
        progressed = true;
    }
    buf_.clear();
    off_ = 0;
    while (in_pipe_ > 0) {
        ssize_t w = ::splice(pipe_r_.get(), nullptr, to_, nullptr, in_pipe_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return progressed;
            return halven::Unexpected(errno_text(errno));
        }
        // splice returning 0 moved nothing, so the loop stops instead of spinning.
        if (w == 0) return progressed;
        in_pipe_ -= static_cast<size_t>(w);
        progressed = true;
    }
    return progressed;
}

halven::Expected<bool, std::string> Flow::read_in() {
    // Bytes already read wait for `to` first: that is how a slow reader slows the writer down.
    if (eof_ || off_ < buf_.size()) return false;
    ssize_t r;
    int err = 0;
    if (pipe_w_) {
        // The pipe is full, so nothing is read until write_out drains it.
        if (in_pipe_ >= pipe_size_) return false;
        r = ::splice(from_, nullptr, pipe_w_.get(), nullptr, pipe_size_ - in_pipe_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        err = errno;
        if (r > 0) in_pipe_ += static_cast<size_t>(r);
    } else {
        // Small exchanges are copied through one buffer of the thread, which costs less than a
        // pipe; a read that fills the buffer means a bulk transfer, which is spliced from then on.
        thread_local std::array<char, kBuffer> scratch;
        r = ::recv(from_, scratch.data(), scratch.size(), 0);
        err = errno;
        if (r > 0) {
            buf_.assign(scratch.data(), static_cast<size_t>(r));
            off_ = 0;
            // Only a read that fills the whole scratch buffer opens the pipe, and only once;
            // smaller reads keep copying.
            if (static_cast<size_t>(r) == scratch.size() && !pipe_tried_) open_pipe();
        }
    }
    if (r < 0) {
        // EINTR is treated like EAGAIN: no progress, and the next pump tries again.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return false;
        return halven::Unexpected(errno_text(err));
    }
    // End of stream counts as progress, so pump runs another round and can then shut the writing
    // side.
    if (r == 0) eof_ = true;
    return true;
}

halven::Expected<void, std::string> Flow::pump() {
    if (shut_) return {};
    // Rounds go on until one neither writes nor reads, which leaves both sides waiting on EAGAIN,
    // a full pipe or pending bytes.
    for (bool progressed = true; progressed;) {
        HALVEN_TRY(wrote, write_out());
        HALVEN_TRY(read, read_in());
        progressed = wrote || read;
    }
    // The writing side is shut only once everything read has been delivered (buffer and pipe both
    // empty); shut_ makes every later pump return at once.
    if (eof_ && off_ == buf_.size() && in_pipe_ == 0) {
        ::shutdown(to_, SHUT_WR);
        shut_ = true;
    }
    return {};
}

}  // namespace halven::api_process
