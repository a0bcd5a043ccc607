#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server.h>

#include "cli/peer_owner.hpp"
#include "cli/tunnel.hpp"
#include "platform/base/expected.hpp"

namespace halven::api_process {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit, so that idle
// clients and tunnels run out of them as late as this machine allows. Returns the soft limit
// now in force.
unsigned long long raise_descriptor_limit();

// The port tells its clients apart by the user of their socket, which only this machine's own
// socket tables know, and the records can hold client keys: so it is only ever offered to this
// machine, and every address that `host` resolves to must be a loopback address. The reason
// when one is not.
halven::Expected<void, std::string> require_loopback(const std::string& host, const std::vector<Endpoint>& resolved);

// The gRPC port. It is accepted here rather than by grpc++, whose own accept loop gives up for
// good when accept fails for want of descriptors (the port then stays dead while the process
// runs); here a failed accept is retried, so the port serves again as soon as descriptors are
// free. A connection is handed to the server once it has begun HTTP/2 with the client preface:
// grpc++ sets no time limit on a connection it is given, so one that never began would hold its
// descriptor for as long as the process runs.
//
// Only this process's own user and root are served (root can read its files anyway): a
// connection whose client socket is another user's, or whose client cannot be told, is closed
// before a byte of it is read. The tunnels' listeners are not this port: they serve whoever
// connects, as any port forwarder does.
class GrpcPort {
public:
    // How long a new connection has for the 24 bytes of the client preface.
    static constexpr std::chrono::seconds kPrefaceTimeout{10};

    // Binds and listens on `addr` ("127.0.0.1:8800"), whose host must resolve to loopback
    // addresses only, and finds a way to tell whose a connection is; the reason when it cannot.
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
    GrpcPort(TcpListener listening, Fd stop_fd, Fd epoll_fd, PeerOwners owners);
    void accept_loop(grpc::Server& server);
    // Why the accepted connection `fd` from `client` is not to be served; nullopt when it is.
    std::optional<std::string> refusal(int fd, const Endpoint& client);

    Fd listen_fd_;
    Fd stop_fd_;
    Fd epoll_fd_;
    std::string bound_;
    Endpoint address_;
    PeerOwners owners_;  // used by the accepting thread only
    uid_t own_uid_;
    std::thread acceptor_;
};

}  // namespace halven::api_process
