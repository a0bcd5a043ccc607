// halven-cli when the remote of a record is a host name and the name server is slow: the
// lookups must not cost a thread each, a lack of threads must not end the process, and stopping
// or deleting a listener must not wait for them. halven-cli sees a resolv.conf of the test's
// own, which sends its lookups to a name server that never answers.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/cli_process.hpp"
#include "tests/cli/tcp_helpers.hpp"

namespace halven::api_process::test {
namespace {
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class CliSlowNameServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = private_world_unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(dns.error().empty()) << dns.error();
    }

    // halven-cli with lookups that give up after `timeout_s` seconds.
    ::testing::AssertionResult start(int timeout_s) {
        write_file(home.path() / "resolv.conf", dns.resolv_conf(timeout_s));
        std::filesystem::permissions(home.path() / "resolv.conf", std::filesystem::perms(0644));
        cli.launch().files.push_back({home.path() / "resolv.conf", "/etc/resolv.conf"});
        return cli.start();
    }
    std::string add(const std::string& remote) {
        halven::cli::Record r, out;
        r.mutable_conn()->set_remote_addr(remote);
        grpc::Status st = cli.config().Upsert(call_context().get(), r, &out);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return out.id();
    }
    // `n` clients of the listener at `address`; with `taken`, once halven-cli holds every one.
    std::vector<Socket> clients(const std::string& address, size_t n, bool taken) {
        size_t before = open_descriptors(cli.pid());
        std::vector<Socket> out;
        for (size_t i = 0; i < n; ++i) {
            Socket s = connect_to(address);
            if (!s) break;
            out.push_back(std::move(s));
        }
        EXPECT_EQ(out.size(), n);
        if (!taken) return out;
        EXPECT_TRUE(wait_until([&] { return open_descriptors(cli.pid()) >= before + n; }, 30000))
            << "halven-cli took " << open_descriptors(cli.pid()) - before << " of " << n << " clients";
        return out;
    }

    SilentNameServer dns;
    TempDir home;
    CliProcess cli{home.path()};
};

enum class Ending { Stop, Delete };

class CliPendingLookups : public CliSlowNameServer, public ::testing::WithParamInterface<Ending> {};

TEST_P(CliPendingLookups, DoNotHoldUpTheListenersEndNorAnotherListenersStart) {
    ASSERT_TRUE(start(30));
    std::string slow = add("slow.test:9");
    std::string other = add("127.0.0.1:9");
    halven::cli::ListenerStatus st = set_listening(cli, slow, true);
    ASSERT_TRUE(st.listening()) << st.last_error();
    size_t threads_before = thread_count(cli.pid());

    std::vector<Socket> waiting = clients(st.listen_addr(), 1000, true);
    ASSERT_TRUE(wait_until([&] { return dns.queries() > 0; }, 10000)) << "the name was not looked up";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t threads_during = thread_count(cli.pid());
    std::cout << "1000 clients waiting for a lookup: " << threads_during << " threads (" << threads_before
              << " before), " << dns.queries() << " queries to the name server\n";

    auto asked = Clock::now();
    if (GetParam() == Ending::Stop) {
        EXPECT_FALSE(set_listening(cli, slow, false).listening());
    } else {
        halven::cli::Selector s;
        s.add_ids(slow);
        google::protobuf::Empty empty;
        EXPECT_TRUE(cli.config().Delete(call_context(30000).get(), s, &empty).ok());
    }
    long long ended_ms = ms_since(asked);
    auto starting = Clock::now();
    EXPECT_TRUE(set_listening(cli, other, true).listening());
    long long started_ms = ms_since(starting);
    std::cout << (GetParam() == Ending::Stop ? "Stop" : "Delete") << " answered in " << ended_ms
              << " ms with 1000 lookups pending; another record's Start then took " << started_ms << " ms\n";

    // Bounds far above what is wanted, and far below the name server's timeout, so that a busy
    // machine cannot fail them while a wait for the lookups still does.
    EXPECT_LT(ended_ms, 5000);
    EXPECT_LT(started_ms, 5000);
    EXPECT_LE(threads_during, threads_before + 16) << "lookups are made on a few threads, not one a client";
    for (Socket& s : waiting) ASSERT_TRUE(s.closed_by_peer(10000)) << "the listener's clients are closed with it";
}

INSTANTIATE_TEST_SUITE_P(Cases, CliPendingLookups, ::testing::Values(Ending::Stop, Ending::Delete),
                         [](const auto& info) { return info.param == Ending::Stop ? "Stop" : "Delete"; });

TEST_F(CliSlowNameServer, ClientsBeyondTheProcessLimitAreClosedWithTheReasonAndHalvenCliGoesOn) {
    // A user's process limit counts its threads; root is not held to it, so halven-cli runs as a
    // user of its own.
    uid_t user = unused_user_id();
    hand_over(home.path(), user);
    cli.launch().user = user;
    cli.launch().nproc = rlimit{120, 120};
    ASSERT_TRUE(start(3));
    std::string id = add("slow.test:9");
    halven::cli::ListenerStatus st = set_listening(cli, id, true);
    ASSERT_TRUE(st.listening()) << st.last_error();

    std::vector<Socket> waiting = clients(st.listen_addr(), 300, false);
    size_t threads = thread_count(cli.pid());
    size_t closed = 0;
    for (Socket& s : waiting) closed += s.closed_by_peer(30000) ? 1 : 0;
    std::cout << "300 clients under a limit of 120 processes: " << threads << " threads while they waited, " << closed
              << " closed\n";
    EXPECT_EQ(closed, waiting.size()) << "each client ends once its lookup has failed";

    google::protobuf::Empty empty;
    halven::cli::GetTagsResponse tags;
    grpc::Status alive = cli.config().GetTags(call_context().get(), empty, &tags);
    ASSERT_TRUE(alive.ok()) << "halven-cli has ended: " << cli.stderr_text();
    halven::cli::ListenerStatus now = listener_status(cli, id);
    EXPECT_THAT(now.last_error(), HasSubstr("cannot resolve slow.test:9"));
    EXPECT_TRUE(now.listening());
}

}  // namespace
}  // namespace halven::api_process::test
