// halven-cli serves the user it runs as, and root, and nobody else: a connection whose other end
// is another local user's socket is closed before a byte of it is read, however it was made and
// however it ends. The sockets of another user are made by a child that takes that user's ids
// before it connects and hands the connected socket back, so that the test drives them while
// the kernel counts them as that user's.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>

#include "tests/cli/cli_process.hpp"
#include "tests/cli/tcp_helpers.hpp"

namespace halven::api_process::test {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kRoot = 0;
constexpr uid_t kOtherUser = 65534;
constexpr const char* kKey = "-----BEGIN PRIVATE KEY----- the user's own";

// Where a client connects.
struct Target {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// The address that halven-cli says it serves ("127.0.0.1:<port>", "[::1]:<port>"); with
// `mapped`, an IPv4 one written as IPv6 (::ffff:127.0.0.1), as an IPv6 socket reaches it.
Target target_of(const std::string& bound, bool mapped = false) {
    Target t;
    size_t colon = bound.rfind(':');
    std::string host = bound.substr(0, colon);
    auto port = htons(static_cast<uint16_t>(std::stoi(bound.substr(colon + 1))));
    if (host.front() == '[' || mapped) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&t.addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = port;
        std::string text = host.front() == '[' ? host.substr(1, host.size() - 2) : "::ffff:" + host;
        EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr), 1) << text;
        t.len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&t.addr);
        a->sin_family = AF_INET;
        a->sin_port = port;
        EXPECT_EQ(::inet_pton(AF_INET, host.c_str(), &a->sin_addr), 1) << host;
        t.len = sizeof *a;
    }
    return t;
}

// One byte with room for one descriptor beside it: how a socket is handed over.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

// `n` sockets of user `uid`, each connected to `to`. A child takes the user's ids, connects them
// and hands each over as it stands; fewer come back when a connect fails.
std::vector<Socket> sockets_of(uid_t uid, const Target& to, int n) {
    std::vector<Socket> out;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return out;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(1);
        for (int i = 0; i < n; ++i) {
            int fd = ::socket(to.addr.ss_family, SOCK_STREAM, 0);
            if (fd < 0) ::_exit(2);
            // Bound before it connects, so that its port is its own and can be taken again at once
            // once it is gone: connect() picks ports that sockets to other places may share.
            int one = 1;
            sockaddr_storage any{};
            any.ss_family = to.addr.ss_family;
            if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                ::bind(fd, reinterpret_cast<const sockaddr*>(&any), to.len) != 0 ||
                ::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0)
                ::_exit(2);
            FdMessage m;
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
            if (::sendmsg(pair[1], &m.msg, 0) != 1) ::_exit(3);
            ::close(fd);
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    for (int i = 0; i < n && pid > 0; ++i) {
        FdMessage m;
        if (::recvmsg(pair[0], &m.msg, MSG_CMSG_CLOEXEC) != 1) break;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
        if (!c || c->cmsg_type != SCM_RIGHTS) break;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        out.emplace_back(fd);
    }
    ::close(pair[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return out;
}

Socket socket_of(uid_t uid, const Target& to) {
    std::vector<Socket> one = sockets_of(uid, to, 1);
    EXPECT_EQ(one.size(), 1u) << "no socket of uid " << uid;
    return one.empty() ? Socket() : std::move(one.front());
}

// A gRPC client on `s`, which it takes.
struct Client {
    std::unique_ptr<halven::cli::Config::Stub> config;
    explicit Client(Socket s) {
        config = halven::cli::Config::NewStub(grpc::CreateInsecureChannelFromFd("halven-cli", s.release()));
    }
};

// The calls of the reproduction, each on a connection of its own made as user `uid`: whether
// each was served, and what Export answered.
struct Served {
    bool exported = false, deleted = false, planted = false;
    std::string export_data;
};

Served calls_as(uid_t uid, const Target& to) {
    Served out;
    {
        Client c(socket_of(uid, to));
        halven::cli::ExportRequest req;
        req.mutable_selector()->set_all(true);
        req.set_format(halven::cli::EXPORT_FORMAT_JSON);
        halven::cli::ConfigData data;
        out.exported = c.config->Export(call_context(5000).get(), req, &data).ok();
        out.export_data = data.data();
    }
    {
        Client c(socket_of(uid, to));
        halven::cli::Selector all;
        all.set_all(true);
        google::protobuf::Empty empty;
        out.deleted = c.config->Delete(call_context(5000).get(), all, &empty).ok();
    }
    {
        Client c(socket_of(uid, to));
        halven::cli::Record planted, stored;
        planted.mutable_conn()->set_remote_addr("collector.example:22");
        planted.mutable_conn()->set_listen_addr("127.0.0.1:0");
        planted.mutable_conn()->set_autostart(true);
        out.planted = c.config->Upsert(call_context(5000).get(), planted, &stored).ok();
    }
    return out;
}

// The record that the tests guard: it holds a client key, which its export carries.
std::string store_keyed_record(CliProcess& cli) {
    halven::cli::Record in, stored;
    in.mutable_conn()->set_remote_addr("db.internal:5432");
    in.mutable_conn()->mutable_client_cert()->set_cert("cert");
    in.mutable_conn()->mutable_client_cert()->set_key(kKey);
    EXPECT_TRUE(cli.config().Upsert(call_context().get(), in, &stored).ok());
    return stored.id();
}

// The ids of the stored records, as the test's own connection lists them.
std::vector<std::string> stored_ids(CliProcess& cli) {
    halven::cli::Selector all;
    all.set_all(true);
    halven::cli::Records records;
    grpc::Status st = cli.config().List(call_context().get(), all, &records);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::vector<std::string> ids;
    for (const auto& r : records.records()) ids.push_back(r.id());
    return ids;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Where halven-cli listens, how the clients reach it, and how it looks them up.
struct Place {
    const char* name;
    const char* grpc_host;
    const char* hosts;  // the lines of a hosts file of its own, or nullptr
    bool mapped;        // clients connect from IPv6 sockets to the IPv4 address, written as IPv6
    bool proc = false;  // sock_diag is refused to it: it reads /proc/net/tcp and tcp6
};

class CliOwnUserByAddress : public ::testing::TestWithParam<Place> {};

TEST_P(CliOwnUserByAddress, ServesRootAndRefusesAnotherUsersExportDeleteAndUpsert) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make sockets of another user";
    TempDir home;
    CliProcess cli(home.path());
    if (GetParam().hosts) {
        if (auto why = private_world_unavailable()) GTEST_SKIP() << *why;
        write_file(home.path() / "hosts", GetParam().hosts);
        std::filesystem::permissions(home.path() / "hosts", std::filesystem::perms(0644));
        cli.launch().files.push_back({home.path() / "hosts", "/etc/hosts"});
    }
    if (GetParam().proc) {
#ifndef __x86_64__
        GTEST_SKIP() << "the test's seccomp filter is written for x86-64";
#endif
        cli.launch().without_sock_diag = true;
    }
    cli.launch().grpc_host = GetParam().grpc_host;
    ASSERT_TRUE(cli.start());
    const std::string id = store_keyed_record(cli);
    const Target to = target_of(cli.bound(), GetParam().mapped);
    EXPECT_EQ(cli.stderr_text().find("/proc/net/tcp is read in its place") != std::string::npos, GetParam().proc)
        << cli.stderr_text();

    Served other = calls_as(kOtherUser, to);
    EXPECT_FALSE(other.exported) << "another user read the records: " << other.export_data;
    EXPECT_EQ(other.export_data, "");
    EXPECT_FALSE(other.deleted) << "another user deleted the records";
    EXPECT_FALSE(other.planted) << "another user stored a record";
    EXPECT_EQ(stored_ids(cli), std::vector<std::string>{id});
    EXPECT_THAT(cli.stderr_text(), HasSubstr("uid 65534")) << "the refusal is logged with the user";

    // The same calls, the same way, from root's sockets.
    Client own(socket_of(kRoot, to));
    halven::cli::ExportRequest req;
    req.mutable_selector()->set_all(true);
    req.set_format(halven::cli::EXPORT_FORMAT_JSON);
    halven::cli::ConfigData data;
    grpc::Status st = own.config->Export(call_context().get(), req, &data);
    EXPECT_TRUE(st.ok()) << st.error_message() << "; " << cli.stderr_text();
    EXPECT_THAT(data.data(), HasSubstr(id));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliOwnUserByAddress,
    ::testing::Values(Place{"IPv4", "127.0.0.1", nullptr, false},
                      Place{"IPv4FromIPv6SocketsThroughMappedAddresses", "127.0.0.1", nullptr, true},
                      Place{"IPv6", "[::1]", nullptr, false},
                      // Clients of 127.0.0.2 come from 127.0.0.1: the two ends differ.
                      Place{"ANameOfOtherLoopbackAddresses", "127.several.test",
                            "127.0.0.2 127.several.test\n127.0.0.3 127.several.test\n", false},
                      Place{"ANameOfAnIPv6LoopbackAddress", "127.six.test", "::1 127.six.test\n", false},
                      Place{"IPv4FromProc", "127.0.0.1", nullptr, false, true},
                      Place{"IPv4FromIPv6SocketsThroughMappedAddressesFromProc", "127.0.0.1", nullptr, true, true},
                      Place{"IPv6FromProc", "[::1]", nullptr, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Which users a halven-cli serves: its own and root.
struct Pairing {
    const char* name;
    bool server_as_other;  // halven-cli runs as a user of its own, not as root
    const char* client;    // "root", "server" (the user halven-cli runs as) or "other" (65534)
    bool served;
};

class CliOwnUserByUser : public ::testing::TestWithParam<Pairing> {};

TEST_P(CliOwnUserByUser, ServesItsOwnUserAndRootOnly) {
    if (auto why = private_world_unavailable()) GTEST_SKIP() << *why;
    TempDir home;
    CliProcess cli(home.path());
    const uid_t server_user = GetParam().server_as_other ? unused_user_id() : kRoot;
    if (GetParam().server_as_other) {
        hand_over(home.path(), server_user);
        cli.launch().user = server_user;
    }
    ASSERT_TRUE(cli.start());
    const std::string id = store_keyed_record(cli);
    const std::string client = GetParam().client;
    const uid_t uid = client == "root" ? kRoot : client == "server" ? server_user : kOtherUser;

    Served s = calls_as(uid, target_of(cli.bound()));
    EXPECT_EQ(s.exported, GetParam().served) << cli.stderr_text();
    EXPECT_EQ(s.export_data.find(id) != std::string::npos, GetParam().served);
    EXPECT_EQ(s.deleted, GetParam().served);
    EXPECT_EQ(s.planted, GetParam().served);
    if (!GetParam().served) {
        EXPECT_EQ(stored_ids(cli), std::vector<std::string>{id});
        EXPECT_THAT(cli.stderr_text(), HasSubstr("uid " + std::to_string(uid)));
    } else {
        EXPECT_EQ(stored_ids(cli).size(), 1u) << "the planted record, in place of the deleted one";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliOwnUserByUser,
                         ::testing::Values(Pairing{"RootsServesRoot", false, "root", true},
                                           Pairing{"RootsRefusesAnotherUser", false, "other", false},
                                           Pairing{"AUsersServesThatUser", true, "server", true},
                                           Pairing{"AUsersServesRoot", true, "root", true},
                                           Pairing{"AUsersRefusesAThirdUser", true, "other", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What an HTTP/2 client sends first.
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The bytes of one whole gRPC call of `method` with the encoded `message`, as a client sends them
// on a new connection without waiting for an answer: the preface, its settings, the request's
// header and its message, which ends the request.
std::string whole_call(const std::string& method, const std::string& message) {
    auto frame = [](uint8_t type, uint8_t flags, const std::string& payload) {
        std::string f;
        for (int shift : {16, 8, 0}) f.push_back(static_cast<char>(payload.size() >> shift));
        f.push_back(static_cast<char>(type));
        f.push_back(static_cast<char>(flags));
        const uint32_t stream = type == 4 ? 0 : 1;  // settings belong to the connection
        for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
        return f + payload;
    };
    // A field without indexing, its name and value in plain text: each shorter than 127 bytes.
    auto field = [](const std::string& name, const std::string& value) {
        return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
    };
    std::string header = field(":method", "POST") + field(":scheme", "http") + field(":path", method) +
                         field(":authority", "halven-cli") + field("content-type", "application/grpc") +
                         field("te", "trailers");
    std::string body(1, '\0');
    for (int shift : {24, 16, 8, 0}) body.push_back(static_cast<char>(message.size() >> shift));
    body += message;
    constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
    return kPreface + frame(4, 0, "") + frame(1, kEndHeaders, header) + frame(0, kEndStream, body);
}

std::string delete_everything() {
    halven::cli::Selector all;
    all.set_all(true);
    return whole_call("/halven.cli.Config/Delete", all.SerializeAsString());
}

void reset(Socket& s) {
    linger now{1, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    s = Socket();
}

// How another user's client can be gone by the time halven-cli looks at its connection: the
// call is sent whole, and then the client's socket is closed (its end lingers in the kernel's
// tables, no longer anybody's), reset (it is gone from them), or reset and its address taken
// again at once by a socket of root, which then connects to the port too.
enum class Ending { kClose, kReset, kResetAndAddressTakenByRoot };

struct GonePeer {
    const char* name;
    Ending ending;
    bool proc = false;  // sock_diag is refused to it: it reads /proc/net/tcp
};

class CliOwnUserGonePeer : public ::testing::TestWithParam<GonePeer> {};

TEST_P(CliOwnUserGonePeer, ACallThatAnotherUserSendsWholeAndLeavesBehindChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make sockets of another user";
    TempDir home;
    CliProcess cli(home.path());
    cli.launch().without_sock_diag = GetParam().proc;
    ASSERT_TRUE(cli.start());
    const std::string id = store_keyed_record(cli);
    const Target to = target_of(cli.bound());

    // Stopped, halven-cli cannot look at a connection before the client is done with it; the
    // kernel takes the connection all the same and keeps what was sent for it.
    ASSERT_EQ(::kill(cli.pid(), SIGSTOP), 0);
    Socket other = socket_of(kOtherUser, to);
    ASSERT_TRUE(other.send_all(delete_everything()));
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(::getsockname(other.get(), reinterpret_cast<sockaddr*>(&from), &len), 0);
    const std::string from_text = other.local_address();
    Socket retaken;
    switch (GetParam().ending) {
        case Ending::kClose:
            other = Socket();
            break;
        case Ending::kReset:
            reset(other);
            break;
        case Ending::kResetAndAddressTakenByRoot: {
            reset(other);
            retaken = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            int one = 1;
            ::setsockopt(retaken.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ASSERT_EQ(::bind(retaken.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0)
                << std::strerror(errno);
            ASSERT_EQ(::connect(retaken.get(), reinterpret_cast<const sockaddr*>(&to.addr), to.len), 0)
                << std::strerror(errno);
            break;
        }
    }
    ASSERT_EQ(::kill(cli.pid(), SIGCONT), 0);

    const std::string refusal = "refused a connection to the gRPC port from " + from_text;
    bool refused = wait_until([&] { return cli.stderr_text().find(refusal) != std::string::npos; }, 3000);
    EXPECT_EQ(stored_ids(cli), std::vector<std::string>{id}) << "the call was served";
    EXPECT_TRUE(refused) << cli.stderr_text();

    // The same bytes from root's connection are a call that deletes everything: what was refused
    // above was a call that would have been served.
    Socket own = socket_of(kRoot, to);
    ASSERT_TRUE(own.send_all(delete_everything()));
    EXPECT_TRUE(wait_until([&] { return stored_ids(cli).empty(); }, 5000));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliOwnUserGonePeer,
    ::testing::Values(GonePeer{"Closed", Ending::kClose}, GonePeer{"Reset", Ending::kReset},
                      GonePeer{"ResetAndItsAddressTakenByRoot", Ending::kResetAndAddressTakenByRoot},
                      GonePeer{"ClosedFromProc", Ending::kClose, true},
                      GonePeer{"ResetAndItsAddressTakenByRootFromProc", Ending::kResetAndAddressTakenByRoot, true}),
    [](const auto& info) { return std::string(info.param.name); });

// 400 connections of another user against a halven-cli of 128 descriptors: 200 that begin HTTP/2
// and are then held open, 100 closed at once and 100 reset. Each is closed by halven-cli; its
// own user is served meanwhile and after; the log has one line for them all.
TEST(CliOwnUserFlood, OfAnotherUsersConnectionsLeavesRoomForItsOwnUserAndOneLogLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make sockets of another user";
    TempDir home;
    CliProcess cli(home.path());
    cli.limit_descriptors(128, 128);
    ASSERT_TRUE(cli.start());
    const std::string id = store_keyed_record(cli);
    const Target to = target_of(cli.bound());
    const size_t before = open_descriptors(cli.pid());

    std::vector<Socket> held = sockets_of(kOtherUser, to, 200);
    ASSERT_EQ(held.size(), 200u);
    for (Socket& s : held) s.send_all(kPreface + std::string("\0\0\0\4\0\0\0\0\0", 9));
    for (Socket& s : sockets_of(kOtherUser, to, 100)) s = Socket();
    for (Socket& s : sockets_of(kOtherUser, to, 100)) reset(s);

    EXPECT_EQ(still_open(held, 5000), 0u) << "held open by halven-cli";
    {
        Client own(socket_of(kRoot, to));
        halven::cli::Selector all;
        all.set_all(true);
        halven::cli::Records records;
        grpc::Status st = own.config->List(call_context(5000).get(), all, &records);
        EXPECT_TRUE(st.ok()) << st.error_message() << "; " << cli.stderr_text();
        EXPECT_EQ(records.records_size(), 1);
    }
    EXPECT_TRUE(wait_until([&] { return open_descriptors(cli.pid()) <= before; }, 5000))
        << open_descriptors(cli.pid()) << " descriptors open, " << before << " before";
    EXPECT_EQ(stored_ids(cli), std::vector<std::string>{id});
    const std::string log = cli.stderr_text();
    EXPECT_EQ(count_of(log, "refused"), 1u) << log;
    EXPECT_THAT(log, HasSubstr("uid 65534"));
}

// Without sock_diag and without /proc, nothing tells whose a connection is: halven-cli does not
// start, and says why.
TEST(CliOwnUserNoWayToTell, StopsTheStartWithTheReasonOfEachWay) {
    if (auto why = private_world_unavailable()) GTEST_SKIP() << *why;
#ifndef __x86_64__
    GTEST_SKIP() << "the test's seccomp filter is written for x86-64";
#endif
    TempDir home;
    std::filesystem::create_directory(home.path() / "no-proc");
    Launch launch;
    launch.without_sock_diag = true;
    launch.files.push_back({home.path() / "no-proc", "/proc"});
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    Finished f = run_to_exit({"api", "--grpc-addr", addr}, home.path(), 10000, launch);
    EXPECT_EQ(f.exit_code, 1) << f.stderr_text;
    EXPECT_THAT(f.stderr_text, HasSubstr("cannot serve " + addr +
                                         " to its own user only: whose a connection is cannot be told (sock_diag: "
                                         "Permission denied; /proc/net/tcp: No such file or directory)"));
    EXPECT_THAT(f.stderr_text, Not(HasSubstr("serving halven.cli")));
}

}  // namespace
}  // namespace halven::api_process::test
