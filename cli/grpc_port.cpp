#include "cli/grpc_port.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <grpcpp/server_posix.h>

#include "cli/log.hpp"

namespace halven::api_process {

namespace {
// How long a failed accept waits before it is tried again: short, since the port is dead
// meanwhile, yet long enough not to spin while connections are still open.
constexpr int kAcceptRetryMs = 50;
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

halven::Expected<std::unique_ptr<GrpcPort>, std::string> GrpcPort::open(const std::string& addr) {
    Fd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd) return halven::Unexpected("cannot listen on " + addr + ": " + std::strerror(errno));
    HALVEN_TRY(listening, open_tcp_listener(addr));
    return std::unique_ptr<GrpcPort>(
        new GrpcPort(std::move(listening.fd), std::move(stop_fd), std::move(listening.bound)));
}

GrpcPort::GrpcPort(Fd listen_fd, Fd stop_fd, std::string bound)
    : listen_fd_(std::move(listen_fd)), stop_fd_(std::move(stop_fd)), bound_(std::move(bound)) {}

GrpcPort::~GrpcPort() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
}

void GrpcPort::serve(grpc::Server& server) {
    acceptor_ = std::thread([this, &server] { accept_loop(server); });
}

void GrpcPort::accept_loop(grpc::Server& server) {
    bool failing = false;
    auto pause = [&] {
        pollfd p{stop_fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, kAcceptRetryMs) == 0;
    };
    for (;;) {
        std::array<pollfd, 2> p{{{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}}};
        if (::poll(p.data(), p.size(), -1) < 0) {
            if (errno != EINTR && !pause()) return;
            continue;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // The client stays queued until descriptors are free again.
                if (!failing)
                    log_error(std::string("cannot accept gRPC connections: ") + std::strerror(err) + "; retrying");
                failing = true;
                if (!pause()) return;
            }
            continue;
        }
        if (failing) log_info("accepting gRPC connections again");
        failing = false;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        grpc::AddInsecureChannelFromFd(&server, fd);  // the server owns the descriptor from here
    }
}

}  // namespace halven::api_process
