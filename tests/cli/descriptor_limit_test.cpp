// halven-cli when it runs out of file descriptors: idle clients of its gRPC port or of a
// listener use them up, and once they are gone every port must accept again.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/cli_process.hpp"
#include "tests/cli/tcp_helpers.hpp"

namespace halven::api_process::test {
namespace {
using ::testing::HasSubstr;

// What an HTTP/2 client sends first on a connection.
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Connections that are opened and then left alone, as a stray client or a port scan leaves them;
// with `begin`, once they have sent `begin`.
std::vector<Socket> idle_connections(int port, int n, const std::string& begin = kPreface) {
    std::vector<Socket> out;
    for (int i = 0; i < n; ++i) {
        Socket s = connect_to("127.0.0.1", port);
        if (!s) break;
        if (!begin.empty() && !s.send_all(begin)) break;
        out.push_back(std::move(s));
    }
    return out;
}

// A call over a connection of its own: grpc++ shares connections between channels unless told
// not to, and the test's usual channel was connected before the descriptors ran out.
grpc::Status fresh_call(int port, int timeout_ms) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    auto stub = halven::cli::Config::NewStub(channel);
    auto ctx = call_context(timeout_ms);
    ctx->set_wait_for_ready(true);
    google::protobuf::Empty empty;
    halven::cli::GetTagsResponse tags;
    return stub->GetTags(ctx.get(), empty, &tags);
}

// The hard limit stays low here, so raising the soft limit cannot help.
constexpr rlim_t kLowLimit = 64;

TEST(CliDescriptors, RaisesItsSoftLimitToTheHardLimitAtStart) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
    if (hard < 512) GTEST_SKIP() << "this machine's hard limit is " << own.rlim_max;
    TempDir home;
    CliProcess cli(home.path());
    cli.limit_descriptors(kLowLimit, hard);
    ASSERT_TRUE(cli.start());
    std::vector<Socket> idle = idle_connections(cli.port(), 300);
    ASSERT_EQ(idle.size(), 300u);
    EXPECT_TRUE(wait_until([&] { return open_descriptors(cli.pid()) >= 300; }, 20000))
        << "halven-cli holds " << open_descriptors(cli.pid()) << " descriptors";
    grpc::Status st = fresh_call(cli.port(), 10000);
    EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST(CliDescriptors, TheGrpcPortAcceptsAgainOnceIdleClientsHaveGone) {
    TempDir home;
    CliProcess cli(home.path());
    cli.limit_descriptors(kLowLimit, kLowLimit);
    ASSERT_TRUE(cli.start());
    std::vector<Socket> idle = idle_connections(cli.port(), 100);
    ASSERT_TRUE(wait_until([&] { return open_descriptors(cli.pid()) >= kLowLimit - 2; }, 20000))
        << "the descriptors did not run out: " << open_descriptors(cli.pid());
    EXPECT_FALSE(fresh_call(cli.port(), 1000).ok()) << "no descriptor is left for a new client";

    idle.clear();
    auto freed = std::chrono::steady_clock::now();
    grpc::Status st = fresh_call(cli.port(), 10000);
    ASSERT_TRUE(st.ok()) << st.error_message() << "; " << cli.stderr_text();
    std::cout << "a new gRPC call was served "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed).count()
              << " ms after the idle clients closed\n";
}

TEST(CliDescriptors, AListenerReportsThatItCannotAcceptAndAcceptsAgainOnceDescriptorsAreFree) {
    EchoServer echo;
    TempDir home;
    CliProcess cli(home.path());
    cli.limit_descriptors(kLowLimit, kLowLimit);
    ASSERT_TRUE(cli.start());
    halven::cli::Record r, stored;
    r.mutable_conn()->set_remote_addr(echo.address());
    ASSERT_TRUE(cli.config().Upsert(call_context().get(), r, &stored).ok());
    const std::string& id = stored.id();

    auto stream_ctx = call_context(20000);
    halven::cli::StatusUpdatesRequest req;
    req.set_connection_id(id);
    auto stream = cli.listener().StatusUpdates(stream_ctx.get(), req);
    stream->WaitForInitialMetadata();
    halven::cli::ListenerUpdateRequest update;
    update.add_connection_ids(id);
    update.set_connected(true);
    halven::cli::ListenerStatusResponse started;
    ASSERT_TRUE(cli.listener().Update(call_context().get(), update, &started).ok());
    std::string listen_addr = started.listeners().at(id).listen_addr();

    // Idle clients of the gRPC port take every descriptor; the tunnel's client then waits in the
    // listener's queue.
    std::vector<Socket> idle = idle_connections(cli.port(), 100);
    ASSERT_TRUE(wait_until([&] { return open_descriptors(cli.pid()) >= kLowLimit - 2; }, 20000))
        << "the descriptors did not run out: " << open_descriptors(cli.pid());
    Socket waiting = connect_to(listen_addr);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(waiting.send_all("queued"));

    std::string reported;
    halven::cli::ConnectionStatusUpdate u;
    while (reported.empty() && stream->Read(&u)) {
        if (u.last_error().find("cannot accept") != std::string::npos) reported = u.last_error();
    }
    EXPECT_THAT(reported, HasSubstr("Too many open files")) << "the stream tells the failure";
    EXPECT_EQ(u.status(), halven::cli::LISTENING) << "the listener goes on listening";
    halven::cli::ListenerStatus now = listener_status(cli, id);
    EXPECT_THAT(now.last_error(), HasSubstr("cannot accept"));
    EXPECT_TRUE(now.listening());

    idle.clear();
    EXPECT_EQ(waiting.receive(6, 10000), "queued") << "the queued client is carried once descriptors are free";
    // The gRPC port drains its own queue of idle clients meanwhile; a new client counts once that is over.
    ASSERT_TRUE(wait_until([&] { return open_descriptors(cli.pid()) < kLowLimit / 2; }, 20000))
        << "the descriptors were not freed: " << open_descriptors(cli.pid());
    Socket later = connect_to(listen_addr);
    ASSERT_TRUE(later.send_all("later"));
    EXPECT_EQ(later.receive(5, 10000), "later");
    stream_ctx->TryCancel();
}

// A tunnel needs two descriptors: a client taken when only one is left would be dropped at once.
// Clients beyond what the limit carries wait in the listener's queue instead, and are carried as
// the others end.
TEST(CliDescriptors, AListenerAtItsLimitTakesOnlyTheClientsItCanCarry) {
    EchoServer echo;
    TempDir home;
    CliProcess cli(home.path());
    cli.limit_descriptors(256, 256);
    ASSERT_TRUE(cli.start());
    halven::cli::Record r, stored;
    r.mutable_conn()->set_remote_addr(echo.address());
    ASSERT_TRUE(cli.config().Upsert(call_context().get(), r, &stored).ok());
    halven::cli::ListenerStatus started = set_listening(cli, stored.id(), true);
    ASSERT_TRUE(started.listening()) << started.last_error();
    std::string listen_addr = started.listen_addr();

    std::vector<Socket> clients;
    for (int i = 0; i < 300; ++i) {
        clients.push_back(connect_to(listen_addr));
        ASSERT_TRUE(clients.back().send_all("x"));
    }
    // Each client either hears its echo, and is then closed to make room for the next, or is
    // closed unheard: taken and dropped.
    size_t carried = 0, dropped = 0;
    watch_each(clients, 60000, [&](size_t i) {
        char c = 0;
        ssize_t got = ::recv(clients[i].get(), &c, 1, MSG_DONTWAIT);
        if (got < 0 && errno == EAGAIN) return false;
        (got == 1 && c == 'x' ? carried : dropped) += 1;
        clients[i] = Socket();
        return true;
    });
    std::cout << "300 clients at a limit of 256 descriptors: " << carried << " carried, " << dropped
              << " taken and dropped\n";
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(carried, clients.size());
}

// A connection that never begins HTTP/2 would hold a descriptor for as long as the process runs;
// a client that has sent its preface keeps its connection however long it stays quiet.
class CliSilentConnections : public ::testing::TestWithParam<int> {};

TEST_P(CliSilentConnections, AreClosedOnceTheyHaveNotBegunHttp2WithinTenSeconds) {
    TempDir home;
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());
    size_t before = open_descriptors(cli.pid());
    std::vector<Socket> begun = idle_connections(cli.port(), 5);
    std::vector<Socket> silent = idle_connections(cli.port(), GetParam(), "");
    std::vector<Socket> part = idle_connections(cli.port(), 5, kPreface.substr(0, 10));
    ASSERT_EQ(silent.size(), static_cast<size_t>(GetParam()));
    ASSERT_TRUE(wait_until([&] { return open_descriptors(cli.pid()) >= before + silent.size() + 10; }, 20000));
    size_t with_them = open_descriptors(cli.pid());

    std::this_thread::sleep_for(std::chrono::seconds(11));
    size_t open_after_11s = still_open(silent, 0);
    // A busy machine may be slow to close them; the limit only has to come in the end.
    size_t open_later = still_open(silent, 20000);
    EXPECT_EQ(still_open(part, 5000), 0u) << "a preface begun and not finished counts as none";
    ASSERT_TRUE(wait_until([&] { return open_descriptors(cli.pid()) <= before + begun.size() + 2; }, 10000));
    std::cout << GetParam() << " silent connections: " << open_after_11s << " still open after 11 s; descriptors "
              << before << " before them, " << with_them << " with them, " << open_descriptors(cli.pid()) << " after\n";
    EXPECT_EQ(open_later, 0u);
    EXPECT_EQ(still_open(begun, 1000), begun.size()) << "clients that began HTTP/2 are kept";
    grpc::Status st = fresh_call(cli.port(), 10000);
    EXPECT_TRUE(st.ok()) << st.error_message();
}

INSTANTIATE_TEST_SUITE_P(Counts, CliSilentConnections, ::testing::Values(200, 3000));

}  // namespace
}  // namespace halven::api_process::test
