/*
 * Finds which user owns the client end of a TCP connection to this process by looking up the
 * client's socket in the kernel's socket tables. PeerOwners::open tries a netlink sock_diag socket
 * first and falls back to descriptors on /proc/net/tcp and /proc/net/tcp6. It keeps whichever
 * source can find this process's own listening socket as listening and owned by the effective
 * user, and client_of then asks that source. sock_diag_request builds one exact lookup,
 * read_sock_diag_answer reads the kernel's datagram, and find_in_proc_net_tcp scans a table read
 * afresh on each call. Addresses are compared as four 32-bit words copied from memory, which is
 * the form both sources use.
 */
#include "cli/peer_owner.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace halven::api_process {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// An address into the four 32-bit words in which both sock_diag and /proc carry it, as they lie
// in memory: IPv4 in the first word.
std::array<uint32_t, 4> words_of(const Place& p) {
    // Words past the address stay zero, which is also how read_address leaves them for an IPv4
    // line, so the two compare equal.
    std::array<uint32_t, 4> w{};
    std::memcpy(w.data(), p.addr.data(), p.family == AF_INET6 ? 16 : 4);
    return w;
}

// The same address as an IPv6 socket that reaches IPv4 lists it: ::ffff:a.b.c.d.
std::array<uint32_t, 4> mapped_words_of(const Place& p) {
    std::array<unsigned char, 16> bytes{};
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, p.addr.data(), 4);
    std::array<uint32_t, 4> w{};
    std::memcpy(w.data(), bytes.data(), 16);
    return w;
}

// A hexadecimal field of /proc/net/tcp, of no more digits than `out` holds.
template <class T>
bool read_hex(std::string_view text, T& out) {
    // A field is held to the width of T: two digits for the one-byte state, four for a port and
    // eight for an address word. A longer field is refused.
    if (text.empty() || text.size() > 2 * sizeof(T)) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6): the address's words, as printed from
// memory, and the port.
bool read_address(std::string_view field, size_t words, std::array<uint32_t, 4>& addr, uint16_t& port) {
    // The colon must sit right after the address words, at 8 for tcp or at 32 for tcp6. For
    // "0100007F:1F90", words is 1 and the colon is at 8, so addr[0] takes 0100007F and the port is
    // 0x1F90, 8080. A port with other than four digits is refused.
    size_t colon = field.find(':');
    if (colon != words * 8) return false;
    addr = {};
    for (size_t i = 0; i < words; ++i) {
        if (!read_hex(field.substr(i * 8, 8), addr[i])) return false;
    }
    return field.size() == colon + 5 && read_hex(field.substr(colon + 1), port);
}

// Empty text and trailing characters are both refused, so "1000x" is not taken as 1000.
bool read_decimal(std::string_view text, uint64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The fields of one line, split at blanks.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    // Splits at spaces only, and runs of spaces, as the tables use to align columns, give no empty
    // fields.
    while (at < line.size()) {
        size_t begin = line.find_first_not_of(' ', at);
        if (begin == std::string_view::npos) break;
        size_t end = line.find(' ', begin);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(begin, end - begin));
        at = end;
    }
    return out;
}

template <class T>
void put(std::string& out, const T& value) {
    // Appends the value's bytes as they lie in memory, so the header and the request follow each
    // other in one netlink message.
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads all of a /proc file through a descriptor kept open: each reading from offset 0 is a
// new picture of the table.
halven::Expected<void, std::string> read_all(int fd, std::string& out) {
    // Each reading starts from an empty string and goes on until pread returns 0. An interrupted
    // read is retried at the same offset, and any other error ends the reading with its errno
    // text.
    out.clear();
    std::array<char, 65536> chunk;
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return halven::Unexpected(errno_text(errno));
        if (n == 0) return {};
        out.append(chunk.data(), static_cast<size_t>(n));
        at += n;
    }
}

}  // namespace

std::string sock_diag_request(const Place& own, const Place& other, uint32_t seq) {
    nlmsghdr header{};
    // Without a dump flag the kernel answers about one socket or with an error, never with a list.
    header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_req_v2));
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST;
    header.nlmsg_seq = seq;
    inet_diag_req_v2 req{};
    req.sdiag_family = static_cast<uint8_t>(own.family);
    req.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state is accepted, so both a listening socket and an established one can be found.
    req.idiag_states = ~0u;
    req.id.idiag_sport = htons(own.port);
    req.id.idiag_dport = htons(other.port);
    std::array<uint32_t, 4> src = words_of(own), dst = words_of(other);
    std::memcpy(req.id.idiag_src, src.data(), sizeof req.id.idiag_src);
    std::memcpy(req.id.idiag_dst, dst.data(), sizeof req.id.idiag_dst);
    // With no cookie given, the kernel matches on the addresses and ports alone.
    req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::string out;
    put(out, header);
    put(out, req);
    return out;
}

DiagAnswer read_sock_diag_answer(std::span<const unsigned char> datagram, uint32_t seq) {
    DiagAnswer answer;
    size_t at = 0;
    // Each message: its header, its body, padding to 4 bytes. Copied out, since a datagram gives
    // no promise of alignment to whoever reads it.
    while (datagram.size() - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data() + at, sizeof header);
        // A length shorter than a header, or one that runs past the datagram's end, makes the rest
        // unreadable, so the walk stops there.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - at) break;
        std::span<const unsigned char> body = datagram.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        // The padded length can run past the datagram's last message. Capping it at what is left
        // keeps datagram.size() - at from wrapping in the loop test.
        at += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size() - at);
        // A message with another sequence number belongs to an earlier request and is skipped.
        if (header.nlmsg_seq != seq) continue;
        if (header.nlmsg_type == NLMSG_ERROR) {
            int error = 0;
            if (body.size() < sizeof error) {
                answer.kind = DiagAnswer::Kind::kFailed;
                answer.error = "a cut-off netlink error";
                return answer;
            }
            std::memcpy(&error, body.data(), sizeof error);
            if (error == 0) continue;  // an acknowledgement, which was not asked for
            // ENOENT means no socket has those ends, which is an answer of none rather than a
            // failure. An error between -4095 and -1 is a negated errno and gets its text; any
            // other number is shown as it is.
            answer.kind = error == -ENOENT ? DiagAnswer::Kind::kNone : DiagAnswer::Kind::kFailed;
            if (answer.kind == DiagAnswer::Kind::kFailed)
                answer.error =
                    error < 0 && error > -4096 ? errno_text(-error) : "netlink error " + std::to_string(error);
            return answer;
        }
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            if (body.size() < sizeof(inet_diag_msg)) {
                answer.kind = DiagAnswer::Kind::kFailed;
                answer.error = "a cut-off sock_diag answer";
                return answer;
            }
            inet_diag_msg msg;
            std::memcpy(&msg, body.data(), sizeof msg);
            answer.kind = DiagAnswer::Kind::kSocket;
            answer.socket = PeerSocket{msg.idiag_uid, msg.idiag_inode, msg.idiag_state};
            return answer;
        }
    }
    // Reached when no message carried seq; the answer then keeps the kind it was constructed with.
    return answer;
}

std::optional<PeerSocket> find_in_proc_net_tcp(std::string_view table, const Place& own, const Place& other) {
    const bool v6 = own.family == AF_INET6;
    std::array<uint32_t, 4> want_own = words_of(own), want_other = words_of(other);
    std::array<uint32_t, 4> mapped_own = mapped_words_of(own), mapped_other = mapped_words_of(other);
    while (!table.empty()) {
        size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        // sl, local, remote, st, tx:rx, tr:when, retransmits, uid, timeout, inode, ...
        std::vector<std::string_view> f = fields_of(line);
        if (f.size() < 10) continue;
        // A tcp address field is 8 hex digits, a colon and 4 port digits, 13 characters in all.
        // Any other length is read as the 32-digit tcp6 form, and read_address refuses a field
        // that fits neither form.
        const size_t words = f[1].size() == 13 ? 1 : 4;
        std::array<uint32_t, 4> local{}, remote{};
        uint16_t local_port = 0, remote_port = 0;
        if (!read_address(f[1], words, local, local_port) || !read_address(f[2], words, remote, remote_port)) continue;
        if (local_port != own.port || remote_port != other.port) continue;
        // An IPv4 line matches only an IPv4 query. A tcp6 line matches an IPv6 query directly, or
        // an IPv4 query through the mapped form.
        bool same = words == 1 ? !v6 && local == want_own && remote == want_other
                               : (v6 && local == want_own && remote == want_other) ||
                                     (!v6 && local == mapped_own && remote == mapped_other);
        if (!same) continue;
        uint8_t state = 0;
        uint64_t uid = 0, inode = 0;
        // Field 3 is the state in hex, and fields 7 and 9 are the uid and inode in decimal. A line
        // with any of them unreadable, or with a uid wider than 32 bits, is skipped and the search
        // goes on.
        if (!read_hex(f[3], state) || !read_decimal(f[7], uid) || !read_decimal(f[9], inode) || uid > UINT32_MAX)
            continue;
        return PeerSocket{static_cast<uid_t>(uid), inode, state};
    }
    return std::nullopt;
}

halven::Expected<PeerOwners, std::string> PeerOwners::open(const Endpoint& listening, std::string* fallback) {
    const Place own = place_of(listening);
    // The probe looks for the listening socket by its own address, with a default Place of the
    // same family as its other end.
    Place nowhere;
    nowhere.family = own.family;
    // A source is kept only if it finds the listening socket owned by the effective user, with a
    // nonzero inode and in the listening state. The failure text says which check failed.
    auto lists_itself = [&](PeerOwners& owners) -> halven::Expected<void, std::string> {
        // client_of swaps the ends, so this asks for a socket whose own end is the listening
        // address.
        HALVEN_TRY(found, owners.client_of(nowhere, own));
        if (!found) return halven::Unexpected(std::string("it does not list this process's listening socket"));
        if (found->uid != ::geteuid() || found->inode == 0 || found->state != kTcpListen)
            return halven::Unexpected(std::string("it lists this process's listening socket as another user's"));
        return {};
    };
    PeerOwners by_diag;
    std::string diag_error;
    // When this socket cannot be opened, its errno text becomes the sock_diag reason and /proc is
    // tried next.
    by_diag.netlink_ = Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!by_diag.netlink_) {
        diag_error = errno_text(errno);
    } else {
        // The kernel answers within the request; the limit is for a kernel that would not.
        timeval limit{1, 0};
        ::setsockopt(by_diag.netlink_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        halven::Expected<void, std::string> tried = lists_itself(by_diag);
        if (tried) return by_diag;
        diag_error = tried.error();
    }
    PeerOwners by_proc;
    // Both files are opened once here and re-read through these descriptors on every lookup. tcp6
    // is required only when the listening address is IPv6.
    by_proc.tcp_ = Fd(::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC));
    by_proc.tcp6_ = Fd(::open("/proc/net/tcp6", O_RDONLY | O_CLOEXEC));
    std::string proc_error;
    if (!by_proc.tcp_ || (own.family == AF_INET6 && !by_proc.tcp6_)) {
        proc_error = errno_text(errno);
    } else {
        halven::Expected<void, std::string> tried = lists_itself(by_proc);
        if (tried) {
            // fallback receives the reason sock_diag was passed over, so the caller can report
            // that /proc is in use.
            if (fallback) *fallback = "sock_diag: " + diag_error;
            return by_proc;
        }
        proc_error = tried.error();
    }
    // When neither source passes, both reasons are returned together.
    return halven::Unexpected("sock_diag: " + diag_error + "; /proc/net/tcp: " + proc_error);
}

halven::Expected<std::optional<PeerSocket>, std::string> PeerOwners::client_of(const Place& own, const Place& client) {
    // The client's socket has the connection's ends the other way round.
    return netlink_ ? by_sock_diag(client, own) : by_proc(client, own);
}

halven::Expected<std::optional<PeerSocket>, std::string> PeerOwners::by_sock_diag(const Place& own,
                                                                                  const Place& other) {
    // A fresh sequence number for each request lets an answer arriving late for an earlier,
    // timed-out request be recognised and skipped.
    const uint32_t seq = ++seq_;
    const std::string request = sock_diag_request(own, other, seq);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t sent = ::sendto(netlink_.get(), request.data(), request.size(), 0,
                                reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent < 0 && errno == EINTR) continue;
        if (sent != static_cast<ssize_t>(request.size())) return halven::Unexpected("sock_diag: " + errno_text(errno));
        break;
    }
    // One lookup's answer is one message of fewer than 200 bytes; larger ones are cut to the room
    // here, and said to be.
    std::array<unsigned char, 8192> datagram;
    for (;;) {
        // MSG_TRUNC makes recv return the full length even of a cut datagram, which is how an
        // oversized answer is caught below. A receive that outlasts the one-second limit set in
        // open fails with its errno text.
        ssize_t n = ::recv(netlink_.get(), datagram.data(), datagram.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return halven::Unexpected("sock_diag: " + errno_text(errno));
        if (static_cast<size_t>(n) > datagram.size())
            return halven::Unexpected(std::string("sock_diag: an answer larger than asked for"));
        DiagAnswer answer = read_sock_diag_answer(std::span(datagram.data(), static_cast<size_t>(n)), seq);
        switch (answer.kind) {
            case DiagAnswer::Kind::kSocket:
                return std::optional<PeerSocket>(answer.socket);
            case DiagAnswer::Kind::kNone:
                return std::optional<PeerSocket>();
            case DiagAnswer::Kind::kFailed:
                return halven::Unexpected("sock_diag: " + answer.error);
            case DiagAnswer::Kind::kUnasked:
                continue;  // the answer to a request that gave up waiting
        }
    }
}

halven::Expected<std::optional<PeerSocket>, std::string> PeerOwners::by_proc(const Place& own, const Place& other) {
    // An IPv4 socket can be listed in either table: tcp6 holds the IPv6 sockets that reach IPv4.
    for (int fd : {tcp_.get(), tcp6_.get()}) {
        // For an IPv6 listening address only tcp6 is read, while an IPv4 one reads tcp and then
        // tcp6. A descriptor that was not opened is skipped.
        if (fd < 0 || (own.family == AF_INET6 && fd == tcp_.get())) continue;
        // table_ is reused as the buffer for every reading, and each reading replaces what it
        // held.
        if (halven::Expected<void, std::string> read = read_all(fd, table_); !read)
            return halven::Unexpected("/proc/net/tcp: " + read.error());
        if (std::optional<PeerSocket> found = find_in_proc_net_tcp(table_, own, other)) return found;
    }
    return std::optional<PeerSocket>();
}

}  // namespace halven::api_process
