#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/address_place.hpp"
#include "cli/tunnel.hpp"
#include "platform/base/expected.hpp"

namespace halven::api_process {

// Whose the other end of a connection on this machine is, told from the kernel's socket tables.
// TCP carries no user: the only witness is the client's own socket, which the tables list under
// the connection's two addresses with the user that made it.

// The client's socket as the tables list it.
struct PeerSocket {
    uid_t uid = 0;
    // Nonzero while a process holds the socket. Once the client has closed it, what is left of it
    // lingers in the tables with inode 0 and, in its last states, uid 0, which is no one's.
    uint64_t inode = 0;
    int state = 0;  // the kernel's TCP state: 1 is established
};
constexpr int kTcpEstablished = 1;
constexpr int kTcpListen = 10;

// What sock_diag answered to the request of sequence number `seq`.
struct DiagAnswer {
    enum class Kind {
        kSocket,   // the socket is listed: `socket`
        kNone,     // no socket has those addresses
        kFailed,   // the request failed: `error`
        kUnasked,  // nothing here answers that request (a late answer to an earlier one, say)
    };
    Kind kind = Kind::kUnasked;
    PeerSocket socket;
    std::string error;
};

// The netlink request for the TCP socket whose own end is `own` and whose other end is `other`
// (an unspecified `other` asks for a listening socket).
std::string sock_diag_request(const Place& own, const Place& other, uint32_t seq);
// Reads one netlink datagram that came back.
DiagAnswer read_sock_diag_answer(std::span<const unsigned char> datagram, uint32_t seq);

// The socket of /proc/net/tcp or /proc/net/tcp6 text `table` whose own end is `own` and whose
// other end is `other`, when it lists one. IPv4 addresses are found in tcp6 too, mapped, as
// IPv6 sockets that reach IPv4 ones are listed there.
std::optional<PeerSocket> find_in_proc_net_tcp(std::string_view table, const Place& own, const Place& other);

// Tells the owner of the client end of connections that this process accepted: by sock_diag,
// one lookup per connection however many sockets there are, or, where this process may not use
// sock_diag, by reading /proc/net/tcp and tcp6, whose every line is read for each lookup.
class PeerOwners {
public:
    // Checks each way on `listening`, this process's own listening socket, which must be listed as
    // this process's; the reason when no way tells. `fallback` gets why sock_diag is not used
    // when /proc is.
    static halven::Expected<PeerOwners, std::string> open(const Endpoint& listening, std::string* fallback);

    // The client socket of the connection whose ends are `own` (this process's) and `client`;
    // nullopt when the tables hold none; the reason when they cannot be read.
    halven::Expected<std::optional<PeerSocket>, std::string> client_of(const Place& own, const Place& client);

private:
    PeerOwners() = default;
    halven::Expected<std::optional<PeerSocket>, std::string> by_sock_diag(const Place& own, const Place& other);
    halven::Expected<std::optional<PeerSocket>, std::string> by_proc(const Place& own, const Place& other);

    Fd netlink_;  // when sock_diag is used
    Fd tcp_;      // /proc/net/tcp and tcp6 otherwise, kept open so that no lookup needs a descriptor
    Fd tcp6_;
    uint32_t seq_ = 0;
    std::string table_;  // reused for each reading of /proc
};

}  // namespace halven::api_process
