#pragma once

#include <memory>
#include <string>
#include <thread>

#include <grpcpp/server.h>

#include "cli/tunnel.hpp"
#include "platform/base/expected.hpp"

namespace halven::api_process {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit, so that idle
// clients and tunnels run out of them as late as this machine allows. Returns the soft limit
// now in force.
unsigned long long raise_descriptor_limit();

// The gRPC port. It is accepted here rather than by grpc++, whose own accept loop gives up for
// good when accept fails for want of descriptors (the port then stays dead while the process
// runs); here a failed accept is retried, so the port serves again as soon as descriptors are
// free. Every accepted connection is handed to the server.
class GrpcPort {
public:
    // Binds and listens on `addr` ("127.0.0.1:8800"); the reason when it cannot.
    static halven::Expected<std::unique_ptr<GrpcPort>, std::string> open(const std::string& addr);
    ~GrpcPort();  // stops accepting and closes the port; connections handed over stay
    GrpcPort(const GrpcPort&) = delete;
    GrpcPort& operator=(const GrpcPort&) = delete;

    const std::string& bound() const { return bound_; }  // "127.0.0.1:8800", the port filled in
    // Starts accepting for `server`, which must have been started and must outlive this port.
    void serve(grpc::Server& server);

private:
    GrpcPort(Fd listen_fd, Fd stop_fd, std::string bound);
    void accept_loop(grpc::Server& server);

    Fd listen_fd_;
    Fd stop_fd_;
    std::string bound_;
    std::thread acceptor_;
};

}  // namespace halven::api_process
