// Feeds arbitrary bytes to the two readings of the kernel's socket tables that tell whose a
// connection to the gRPC port is: as a sock_diag datagram and as /proc/net/tcp text.
//
// No crash; a socket is read from a datagram only when a whole answer of the asked request is in
// it, and a failure always has a reason. In the text, what a line says is not changed by the lines
// around it, and a line written as the kernel writes it, with addresses and ports taken from the
// input, is found with what it says.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/peer_owner.hpp"

namespace {
using halven::api_process::DiagAnswer;
using halven::api_process::PeerSocket;
using halven::api_process::Place;

void require(bool condition) {
    if (!condition) std::abort();
}

// Takes `n` bytes off the front of the input; zeros once it has run out.
struct Input {
    const uint8_t* data;
    size_t size;
    void take(void* out, size_t n) {
        std::memset(out, 0, n);
        size_t k = n < size ? n : size;
        std::memcpy(out, data, k);
        data += k;
        size -= k;
    }
};

Place place_from(Input& in, bool v6) {
    Place p;
    p.family = v6 ? AF_INET6 : AF_INET;
    in.take(p.addr.data(), v6 ? 16 : 4);
    in.take(&p.port, sizeof p.port);
    return p;
}

// The line that the kernel prints for a socket with these ends, in the layout of tcp4_seq_show
// and tcp6_seq_show.
std::string kernel_line(const Place& own, const Place& other, bool v6_table, const PeerSocket& s) {
    auto address = [&](const Place& p) {
        uint32_t w[4] = {};
        if (v6_table && p.family == AF_INET) {
            unsigned char mapped[16] = {};
            mapped[10] = mapped[11] = 0xff;
            std::memcpy(mapped + 12, p.addr.data(), 4);
            std::memcpy(w, mapped, 16);
        } else {
            std::memcpy(w, p.addr.data(), v6_table ? 16 : 4);
        }
        char text[64];
        if (v6_table) {
            std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], p.port);
        } else {
            std::snprintf(text, sizeof text, "%08X:%04X", w[0], p.port);
        }
        return std::string(text);
    };
    char rest[160];
    std::snprintf(rest, sizeof rest,
                  " %02X 00000000:00000000 00:00000000 00000000 %5u        0 %" PRIu64
                  " 1 0000000000000000 20 4 30 10 -1",
                  s.state, static_cast<unsigned>(s.uid), s.inode);
    return "   0: " + address(own) + " " + address(other) + rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    uint8_t mode = 0;
    in.take(&mode, 1);
    const bool v6 = mode & 1;
    const Place own = place_from(in, v6), other = place_from(in, v6);
    PeerSocket made;
    uint32_t uid = 0, inode = 0;
    in.take(&uid, sizeof uid);
    in.take(&inode, sizeof inode);
    in.take(&made.state, 1);
    made.uid = uid;
    made.inode = inode;
    made.state &= 0xff;
    const std::string_view rest(reinterpret_cast<const char*>(in.data), in.size);

    // As a datagram.
    uint32_t seq = 0;
    std::memcpy(&seq, &mode, 1);
    DiagAnswer answer = halven::api_process::read_sock_diag_answer(
        std::span(reinterpret_cast<const unsigned char*>(rest.data()), rest.size()), seq);
    if (answer.kind == DiagAnswer::Kind::kSocket) require(rest.size() >= NLMSG_HDRLEN + sizeof(inet_diag_msg));
    require((answer.kind == DiagAnswer::Kind::kFailed) == !answer.error.empty());

    // As table text.
    std::optional<PeerSocket> found = halven::api_process::find_in_proc_net_tcp(rest, own, other);
    std::string framed = "  sl  local_address rem_address   st\n" + std::string(rest) + "\n   9: junk\n";
    std::optional<PeerSocket> again = halven::api_process::find_in_proc_net_tcp(framed, own, other);
    require(found.has_value() == again.has_value());
    if (found) require(found->uid == again->uid && found->inode == again->inode && found->state == again->state);

    // A line of the kernel's, in the table of its family and, for IPv4, mapped in tcp6 too.
    for (bool v6_table : {v6, true}) {
        std::string table = kernel_line(own, other, v6_table, made) + "\n";
        std::optional<PeerSocket> listed = halven::api_process::find_in_proc_net_tcp(table, own, other);
        require(listed.has_value());
        require(listed->uid == made.uid && listed->inode == made.inode && listed->state == made.state);
    }
    return 0;
}
