// halven-cli when it runs out of file descriptors: idle clients of its gRPC port or of a
// listener use them up, and once they are gone every port must accept again.
#include <sys/resource.h>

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

// Connections that are opened and then left alone, as a stray client or a port scan leaves them.
std::vector<Socket> idle_connections(int port, int n) {
    std::vector<Socket> out;
    for (int i = 0; i < n; ++i) {
        Socket s = connect_to("127.0.0.1", port);
        if (!s) break;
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

}  // namespace
}  // namespace halven::api_process::test
