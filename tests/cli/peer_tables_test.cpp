// Telling whose the other end of a connection is: the readings of the kernel's socket tables
// (sock_diag answers and /proc/net/tcp text) and the log of refusals.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/peer_owner.hpp"
#include "cli/refusal_log.hpp"

namespace halven::api_process {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a Place from address text: a colon in the text picks IPv6, anything else IPv4, and
// inet_pton writes the address bytes into addr in network order. A host that fails to parse is
// only recorded as a test failure, and the Place is still returned.
Place place(const char* host, uint16_t port) {
    Place p;
    p.port = port;
    if (std::strchr(host, ':')) {
        p.family = AF_INET6;
        EXPECT_EQ(::inet_pton(AF_INET6, host, p.addr.data()), 1) << host;
    } else {
        p.family = AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, host, p.addr.data()), 1) << host;
    }
    return p;
}

// ---- RefusalLog

struct LogEvent {
    // Seconds after the test's start time.
    int at_s;
    bool refusal;  // a refusal, or only the accepting loop's look at what is due
};

struct LogCase {
    const char* name;
    std::vector<LogEvent> events;
    // Each expected entry only needs to be a prefix of the logged line, so long count lines can be
    // cut short.
    std::vector<std::string> lines;  // the start of each line logged, in order
};

class RefusalLogLines : public ::testing::TestWithParam<LogCase> {};

// Each refusal gets the next port, 40000 + n, so the "the last from" part of a count line shows
// which refusal was counted last. A refusal event calls refused() and a look calls summary();
// either may return a line or nullopt, and only the lines are kept, in order.
TEST_P(RefusalLogLines, AreTheFirstRefusalInFullThenOneCountPerMinuteAtMost) {
    RefusalLog log;
    const auto start = RefusalLog::Clock::time_point() + std::chrono::hours(1);
    std::vector<std::string> lines;
    int n = 0;
    for (const LogEvent& e : GetParam().events) {
        const auto now = start + std::chrono::seconds(e.at_s);
        std::optional<std::string> line =
            e.refusal ? log.refused("127.0.0.1:" + std::to_string(40000 + n++), "it belongs to uid 65534", now)
                      : log.summary(now);
        if (line) lines.push_back(*line);
    }
    // The sizes are asserted first so that the loop below can index the expected lines with the
    // same index.
    ASSERT_EQ(lines.size(), GetParam().lines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(GetParam().lines[i]));
}

// For each second in [from, to) there are two refusals and then one look. For example, (0, 300)
// gives 600 refusals: the first is logged in full, and the other 119 of seconds 0 to 59 are
// counted when the refusal at 60 arrives. Counts of 120 follow at 120, 180 and 240, and the last
// 120 are never counted because no look comes at 300.
std::vector<LogEvent> every_second(int from, int to) {
    std::vector<LogEvent> out;
    for (int s = from; s < to; ++s) {
        out.push_back({s, true});
        out.push_back({s, true});
        out.push_back({s, false});
    }
    return out;
}

// Takes a by value so it can append b to that copy and return it.
std::vector<LogEvent> joined(std::vector<LogEvent> a, const std::vector<LogEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The line for the first refusal of a run, from port 40000.
const std::string kFull = "refused a connection to the gRPC port from 127.0.0.1:40000: it belongs to uid 65534";

// In the last case, the refusal at 5 is counted at 60. The one at 300 comes after a quiet minute,
// so it is logged in full as 40002. The 119 others of seconds 300 to 359 are counted when the
// refusal at 360 arrives.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalLogLines,
    ::testing::Values(
        LogCase{"OneRefusal", {{0, true}, {60, false}, {600, false}}, {kFull}},
        LogCase{"AFloodWithinAMinuteIsCountedOnceTheMinuteIsUp",
                {{0, true}, {1, true}, {1, true}, {30, true}, {59, false}, {60, false}, {61, false}},
                {kFull,
                 "refused 3 more connections to the gRPC port in the last 60 s; the last from "
                 "127.0.0.1:40003: it belongs to uid 65534"}},
        // Two refusals a second for five minutes: the first in full, then one count a minute.
        LogCase{"AFloodThatGoesOnGivesOneLineAMinute",
                every_second(0, 300),
                {kFull, "refused 119 more connections", "refused 120 more connections", "refused 120 more connections",
                 "refused 120 more connections"}},
        LogCase{"AfterAQuietMinuteTheNextIsLoggedInFullAgain",
                {{0, true}, {60, false}, {61, true}},
                {kFull, "refused a connection to the gRPC port from 127.0.0.1:40001"}},
        // The count is due while the loop is busy with the next refusal: it comes first, and
        // that refusal is counted in the next minute.
        LogCase{"ARefusalPastTheMinuteBringsTheCountFirst",
                {{0, true}, {10, true}, {70, true}, {129, false}, {130, false}},
                {kFull, "refused 1 more connection to the gRPC port in the last 70 s; the last from 127.0.0.1:40001",
                 "refused 1 more connection to the gRPC port in the last 60 s; the last from 127.0.0.1:40002"}},
        LogCase{"AFloodAfterAQuietSpellStartsOver",
                joined({{0, true}, {5, true}, {60, false}, {200, false}}, every_second(300, 361)),
                {kFull, "refused 1 more connection", "refused a connection to the gRPC port from 127.0.0.1:40002",
                 "refused 119 more connections"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A lone refusal is logged in full and leaves nothing to count, so due() stays empty. The second
// refusal, at 5 s, sets due() to the minute counted from the first refusal, not from itself. The
// summary at that time empties due() again.
TEST(RefusalLogDue, IsTheEndOfTheMinuteOnlyWhileRefusalsWaitToBeCounted) {
    RefusalLog log;
    const auto start = RefusalLog::Clock::time_point() + std::chrono::hours(1);
    EXPECT_EQ(log.due(), std::nullopt);
    ASSERT_TRUE(log.refused("127.0.0.1:1", "why", start));
    EXPECT_EQ(log.due(), std::nullopt) << "nothing to count: the loop need not wake for it";
    EXPECT_FALSE(log.refused("127.0.0.1:2", "why", start + std::chrono::seconds(5)));
    EXPECT_EQ(log.due(), start + RefusalLog::kInterval);
    ASSERT_TRUE(log.summary(start + RefusalLog::kInterval));
    EXPECT_EQ(log.due(), std::nullopt);
}

// ---- sock_diag answers

template <class T>
void put(std::string& out, const T& value) {
    // Appends the value's bytes in host order, the order the kernel uses for netlink headers on
    // the same machine.
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// nlmsg_len counts the header and the body without padding. The whole message is then padded to
// NLMSG_ALIGN so that a following message starts aligned. For example, the 5-byte body "short"
// gives nlmsg_len 21 and a 24-byte message.
std::string message(uint16_t type, uint32_t seq, const std::string& body) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    std::string out;
    put(out, h);
    out += body;
    out.resize(NLMSG_ALIGN(out.size()));
    return out;
}

// Fills only the family, state, uid and inode of the answer. The other fields stay zero.
std::string socket_answer(uint32_t seq, uint32_t uid, uint32_t inode, uint8_t state) {
    inet_diag_msg m{};
    m.idiag_family = AF_INET;
    m.idiag_state = state;
    m.idiag_uid = uid;
    m.idiag_inode = inode;
    std::string body;
    put(body, m);
    return message(SOCK_DIAG_BY_FAMILY, seq, body);
}

// Sends a negative errno, as the kernel does. An error of 0 is an acknowledgement, and the echoed
// request inside it stays zeroed.
std::string error_answer(uint32_t seq, int error) {
    nlmsgerr e{};
    e.error = error;
    std::string body;
    put(body, e);
    return message(NLMSG_ERROR, seq, body);
}

struct DiagCase {
    const char* name;
    std::string datagram;
    DiagAnswer::Kind kind;
    uint32_t uid = 0;
    // The text the answer's error must equal; it stays empty when no error is expected.
    const char* error = "";
};

class SockDiagAnswer : public ::testing::TestWithParam<DiagCase> {};

// Each answer is read for sequence number 7. Messages carrying another number are passed over, and
// when nothing for 7 is found the result is kUnasked. Every socket case uses inode 4242 and state
// 1, so only the uid differs between them.
TEST_P(SockDiagAnswer, IsReadForTheRequestOfItsSequenceNumberOnly) {
    const std::string& d = GetParam().datagram;
    DiagAnswer a = read_sock_diag_answer(std::span(reinterpret_cast<const unsigned char*>(d.data()), d.size()), 7);
    EXPECT_EQ(a.kind, GetParam().kind);
    if (a.kind == DiagAnswer::Kind::kSocket) {
        EXPECT_EQ(a.socket.uid, GetParam().uid);
        EXPECT_EQ(a.socket.inode, 4242u);
        EXPECT_EQ(a.socket.state, kTcpEstablished);
    }
    EXPECT_EQ(a.error, GetParam().error);
}

// ENOENT means the socket is not there (kNone), while any other error is kFailed with its strerror
// text. A number strerror cannot name gets a generic text. An acknowledgement or an earlier
// sequence number before ours is skipped. A body too short for its kind fails, but a header that
// claims more bytes than the datagram holds, or an empty datagram, yields kUnasked.
INSTANTIATE_TEST_SUITE_P(
    Cases, SockDiagAnswer,
    ::testing::Values(DiagCase{"TheSocket", socket_answer(7, 65534, 4242, 1), DiagAnswer::Kind::kSocket, 65534},
                      DiagCase{"NoSuchSocket", error_answer(7, -ENOENT), DiagAnswer::Kind::kNone},
                      DiagCase{"AFailure", error_answer(7, -EPERM), DiagAnswer::Kind::kFailed, 0,
                               "Operation not permitted"},
                      DiagCase{"AnErrorNumberBeyondErrno", error_answer(7, -70000), DiagAnswer::Kind::kFailed, 0,
                               "netlink error -70000"},
                      DiagCase{"TheAnswerToAnEarlierRequest", socket_answer(6, 0, 4242, 1), DiagAnswer::Kind::kUnasked},
                      DiagCase{"AnEarlierAnswerThenOurs", socket_answer(6, 0, 1, 1) + socket_answer(7, 1000, 4242, 1),
                               DiagAnswer::Kind::kSocket, 1000},
                      DiagCase{"AnAcknowledgementThenOurs", error_answer(7, 0) + socket_answer(7, 1000, 4242, 1),
                               DiagAnswer::Kind::kSocket, 1000},
                      DiagCase{"ASocketAnswerCutShort", message(SOCK_DIAG_BY_FAMILY, 7, "short"),
                               DiagAnswer::Kind::kFailed, 0, "a cut-off sock_diag answer"},
                      DiagCase{"AnErrorCutShort", message(NLMSG_ERROR, 7, "ab"), DiagAnswer::Kind::kFailed, 0,
                               "a cut-off netlink error"},
                      DiagCase{"AMessageLongerThanTheDatagram", socket_answer(7, 0, 4242, 1).substr(0, 40),
                               DiagAnswer::Kind::kUnasked},
                      DiagCase{"Nothing", "", DiagAnswer::Kind::kUnasked}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- /proc/net/tcp text, as this machine's kernel prints it

// Lines as a little-endian kernel prints them: each 32-bit word of an address as it lies in
// memory, the port in host order.
const std::string kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3249 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 30832 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:9C41 0100007F:1F90 05 00000000:00000000 03:00001770 00000000     0        0 0 3 "
    "0000000000000000\n"
    "   3: 0200007F:9C44 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 1234 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   4: garbage\n"
    "   5: 0100007F:9C45 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 12x4 1\n";
const std::string kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1000        0 777 1 0000000000000000 20 4 30 10 -1\n"
    "   1: 00000000000000000000000001000000:9C43 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 888 1 0000000000000000 20 4 30 10 -1\n";

struct ProcCase {
    const char* name;
    const std::string* table;
    Place own;
    Place other;
    // Empty when no line of the table may match.
    std::optional<PeerSocket> found;
};

class ProcNetTcp : public ::testing::TestWithParam<ProcCase> {};

TEST_P(ProcNetTcp, ListsTheSocketOfTheseEndsOnly) {
    // The tables hold words in a little-endian memory order, so on any other machine the same text
    // would name other addresses.
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the lines are a little-endian kernel's";
    std::optional<PeerSocket> found = find_in_proc_net_tcp(*GetParam().table, GetParam().own, GetParam().other);
    ASSERT_EQ(found.has_value(), GetParam().found.has_value());
    if (!found) return;
    EXPECT_EQ(found->uid, GetParam().found->uid);
    EXPECT_EQ(found->inode, GetParam().found->inode);
    EXPECT_EQ(found->state, GetParam().found->state);
}

// Port 8080, which the tables print as 1F90.
const Place kServer = place("127.0.0.1", 8080);

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcNetTcp,
    ::testing::Values(
        ProcCase{"AListeningSocket", &kTcp, kServer, Place{AF_INET, {}, 0}, PeerSocket{0, 3249, kTcpListen}},
        ProcCase{"AClient", &kTcp, place("127.0.0.1", 40000), kServer, PeerSocket{65534, 30832, kTcpEstablished}},
        ProcCase{"WhatIsLeftOfAClosedClient", &kTcp, place("127.0.0.1", 40001), kServer, PeerSocket{0, 0, 5}},
        ProcCase{"AClientOfAnotherLoopbackAddress", &kTcp, place("127.0.0.2", 40004), kServer,
                 PeerSocket{1000, 1234, kTcpEstablished}},
        ProcCase{"NotTheSameAddress", &kTcp, place("127.0.0.3", 40004), kServer, std::nullopt},
        ProcCase{"NotTheSamePort", &kTcp, place("127.0.0.1", 40002), kServer, std::nullopt},
        ProcCase{"NotTheOtherWayRound", &kTcp, kServer, place("127.0.0.1", 40000), std::nullopt},
        ProcCase{"ALineWithADamagedInode", &kTcp, place("127.0.0.1", 40005), kServer, std::nullopt},
        ProcCase{"AnIPv6ClientOfAnIPv4AddressMapped", &kTcp6, place("127.0.0.1", 40002), kServer,
                 PeerSocket{1000, 777, kTcpEstablished}},
        ProcCase{"AnIPv6Client", &kTcp6, place("::1", 40003), place("::1", 8080),
                 PeerSocket{1001, 888, kTcpEstablished}},
        ProcCase{"AnIPv4PlaceIsNotAnIPv6One", &kTcp6, place("0.0.0.0", 40003), place("0.0.0.1", 8080), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Both ways against this machine's kernel

std::string read_text(const char* path) {
    // A file that cannot be opened yields empty text.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A listening socket on 127.0.0.1 and a client connected to it, and the accepted end.
struct Connection {
    // A value of -1 means not open, and the destructor skips it.
    int listener = -1, client = -1, accepted = -1;
    Endpoint listening;
    Place server, from;
    // Binding port 0 lets the kernel choose a free port, which getsockname then reads back. The
    // client connects before accept4, which takes the queued connection from the backlog of 4.
    // Keeping the accepted end open keeps the client's socket established for the lookups.
    Connection() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        // getsockname needs len set to the buffer size on entry.
        listening.len = sizeof listening.addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&listening.addr), &listening.len);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&listening.addr), listening.len), 0);
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        Endpoint own;
        own.len = sizeof own.addr;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&own.addr), &own.len);
        // server is the listening place; from is the client's own kernel-chosen place.
        server = place_of(listening);
        from = place_of(own);
    }
    ~Connection() {
        for (int fd : {listener, client, accepted}) {
            if (fd >= 0) ::close(fd);
        }
    }
    // The socket's inode as fstat reports it, which is the number the kernel's socket tables list
    // for it.
    uint64_t client_inode() const {
        struct stat st {};
        EXPECT_EQ(::fstat(client, &st), 0);
        return st.st_ino;
    }
};

TEST(PeerOwnersOnThisKernel, TellTheUserAndSocketOfTheClientEndAsTheKernelListsThem) {
    Connection c;
    std::string fallback;
    halven::Expected<PeerOwners, std::string> owners = PeerOwners::open(c.listening, &fallback);
    ASSERT_TRUE(owners) << owners.error();
    // client_of takes the server's place first and then the client's.
    halven::Expected<std::optional<PeerSocket>, std::string> found = owners->client_of(c.server, c.from);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    // The test owns both ends, so the owner is this process's effective uid.
    EXPECT_EQ((*found)->uid, ::geteuid());
    EXPECT_EQ((*found)->inode, c.client_inode());
    EXPECT_EQ((*found)->state, kTcpEstablished);

    // /proc/net/tcp lists the same socket the same way.
    std::optional<PeerSocket> listed = find_in_proc_net_tcp(read_text("/proc/net/tcp"), c.from, c.server);
    ASSERT_TRUE(listed) << "the client is not found in /proc/net/tcp";
    EXPECT_EQ(listed->uid, ::geteuid());
    EXPECT_EQ(listed->inode, c.client_inode());

    // Once the client has closed its end, what is left of it is nobody's.
    ::close(c.client);
    // Setting -1 keeps the destructor from closing the descriptor a second time, after its number
    // may have been reused.
    c.client = -1;
    found = owners->client_of(c.server, c.from);
    ASSERT_TRUE(found) << found.error();
    // After the close the kernel may still list the socket in a closing state or drop it entirely.
    // When it is still listed, its inode reads 0.
    if (found->has_value()) {
        EXPECT_EQ((*found)->inode, 0u);
    }
}

}  // namespace
}  // namespace halven::api_process
