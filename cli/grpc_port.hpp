#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server.h>

#include "cli/tunnel.hpp"
#include "platform/base/expected.hpp"

namespace halven::api_process {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit, so that idle
// clients and tunnels run out of them as late as this machine allows. Returns the soft limit
// now in force.
unsigned long long raise_descriptor_limit();

// The port is served without authentication and the records can hold client keys, so it is only
// ever offered to this machine: every address that `host` resolves to must be a loopback address.
// The reason when one is not.
halven::Expected<void, std::string> require_loopback(const std::string& host, const std::vector<Endpoint>& resolved);

// The gRPC port. It is accepted here rather than by grpc++, whose own accept loop gives up for
// good when accept fails for want of descriptors (the port then stays dead while the process
// runs); here a failed accept is retried, so the port serves again as soon as descriptors are
// free. A connection is handed to the server once it has begun HTTP/2 with the client preface:
// grpc++ sets no time limit on a connection it is given, so one that never began would hold its
// descriptor for as long as the process runs.
class GrpcPort {
public:
    // How long a new connection has for the 24 bytes of the client preface.
    static constexpr std::chrono::seconds kPrefaceTimeout{10};

    // Binds and listens on `addr` ("127.0.0.1:8800"), whose host must resolve to loopback
    // addresses only; the reason when it cannot.
    static halven::Expected<std::unique_ptr<GrpcPort>, std::string> open(const std::string& addr);
    ~GrpcPort();  // stops accepting and closes the port; connections handed over stay
    GrpcPort(const GrpcPort&) = delete;
    GrpcPort& operator=(const GrpcPort&) = delete;

    const std::string& bound() const { return bound_; }  // "127.0.0.1:8800", the port filled in
    const Endpoint& address() const { return address_; }
    // Starts accepting for `server`, which must have been started and must outlive this port; the
    // reason when no thread can be had for it.
    halven::Expected<void, std::string> serve(grpc::Server& server);

private:
    GrpcPort(TcpListener listening, Fd stop_fd, Fd epoll_fd);
    void accept_loop(grpc::Server& server);

    Fd listen_fd_;
    Fd stop_fd_;
    Fd epoll_fd_;
    std::string bound_;
    Endpoint address_;
    std::thread acceptor_;
};

}  // namespace halven::api_process
