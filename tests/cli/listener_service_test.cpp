// halven.cli.Listener: local listeners that carry TCP connections, and their live status.
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/cli_process.hpp"
#include "tests/cli/tcp_helpers.hpp"

namespace halven::api_process::test {
namespace {
using halven::cli::ConnectionStatus;
using halven::cli::ConnectionStatusUpdate;
using halven::cli::ListenerStatus;
using halven::cli::Record;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// One StatusUpdates stream, read on a thread of its own into a queue.
class StatusStream {
public:
    // Opens the server stream on ctx_ and starts the reader thread only after reader_ is set,
    // since the thread reads through reader_. Waiting for the initial metadata first means that a
    // test can change the listener right after constructing this object and still see the first
    // update.
    StatusStream(halven::cli::Listener::Stub& stub, const std::string& id) {
        halven::cli::StatusUpdatesRequest req;
        req.set_connection_id(id);
        reader_ = stub.StatusUpdates(&ctx_, req);
        // The header comes once the stream is registered: no update sent after it is missed.
        reader_->WaitForInitialMetadata();
        // Each update is queued and signalled under the lock. When Read returns false, because the
        // stream ended or was cancelled, ended_ is set so that a waiting next() wakes at once
        // instead of running out its timeout.
        thread_ = std::thread([this] {
            ConnectionStatusUpdate u;
            while (reader_->Read(&u)) {
                std::lock_guard lock(mutex_);
                queue_.push_back(u);
                ready_.notify_all();
            }
            std::lock_guard lock(mutex_);
            ended_ = true;
            ready_.notify_all();
        });
    }
    // TryCancel must come first: it makes the blocked Read return false, so join can finish.
    // Joining before the cancel would hang for as long as the server keeps the stream open. Finish
    // is called only after the reading thread has stopped using reader_.
    ~StatusStream() {
        ctx_.TryCancel();
        thread_.join();
        reader_->Finish();
    }

    // Returns updates in arrival order. It gives nullopt only when the queue is still empty after
    // the wait, either from a timeout or from the end of the stream. Updates queued before the end
    // are still handed out: with two queued and ended_ set, two calls return them and the third
    // returns nullopt at once.
    std::optional<ConnectionStatusUpdate> next(int timeout_ms = 5000) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !queue_.empty() || ended_; });
        if (queue_.empty()) return std::nullopt;
        ConnectionStatusUpdate u = queue_.front();
        queue_.pop_front();
        return u;
    }
    // The statuses of the next `n` updates (fewer when they do not come in time).
    std::vector<ConnectionStatusUpdate> take(size_t n) {
        std::vector<ConnectionStatusUpdate> out;
        // Stops at the first missing update, so one gap costs a single timeout of up to 5 s rather
        // than one per missing update.
        while (out.size() < n) {
            auto u = next();
            if (!u) break;
            out.push_back(*u);
        }
        return out;
    }

private:
    // Declared before reader_, so it is destroyed after it and outlives the stream that was
    // started on it.
    grpc::ClientContext ctx_;
    std::unique_ptr<grpc::ClientReader<ConnectionStatusUpdate>> reader_;
    // Guards queue_ and ended_, which the reader thread writes and next() reads.
    std::mutex mutex_;
    // Notified on every push and once at the end of the stream.
    std::condition_variable ready_;
    std::deque<ConnectionStatusUpdate> queue_;
    // Set once by the reader thread when Read fails, and never cleared.
    bool ended_ = false;
    std::thread thread_;
};

// Keeps the order of the updates, so the result can be matched against an exact sequence with
// ElementsAre.
std::vector<ConnectionStatus> statuses(const std::vector<ConnectionStatusUpdate>& updates) {
    std::vector<ConnectionStatus> out;
    for (const auto& u : updates) out.push_back(u.status());
    return out;
}

// Each test gets its own echo server, temporary home directory and halven-cli process. home is
// declared before cli because cli's initializer uses home.path(), and members are built in
// declaration order.
class CliListener : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cli.start()); }

    // Upserts a record named "test". An empty halven_url or an absent listen_addr leaves that
    // field unset in the request. Returns the id held in the Upsert response; when the call fails,
    // the EXPECT records the failure and whatever id `out` holds is returned.
    std::string add(const std::string& remote, const std::string& halven_url = "",
                    std::optional<std::string> listen_addr = std::nullopt) {
        Record r, out;
        r.mutable_conn()->set_name("test");
        r.mutable_conn()->set_remote_addr(remote);
        if (!halven_url.empty()) r.mutable_conn()->set_halven_url(halven_url);
        if (listen_addr) r.mutable_conn()->set_listen_addr(*listen_addr);
        EXPECT_TRUE(cli.config().Upsert(call_context().get(), r, &out).ok());
        return out.id();
    }
    // Sends all ids in a single request and returns the raw status. Tests can then check error
    // codes such as NOT_FOUND, which set() would only report as a failed expectation.
    grpc::Status update(const std::vector<std::string>& ids, bool connected, halven::cli::ListenerStatusResponse& out) {
        halven::cli::ListenerUpdateRequest req;
        for (const auto& id : ids) req.add_connection_ids(id);
        req.set_connected(connected);
        return cli.listener().Update(call_context().get(), req, &out);
    }
    // When the response has no entry for the id, a default ListenerStatus (not listening, no
    // address) is returned. Later assertions then fail plainly instead of at() throwing.
    ListenerStatus set(const std::string& id, bool connected) {
        halven::cli::ListenerStatusResponse out;
        grpc::Status st = update({id}, connected, out);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return out.listeners().count(id) ? out.listeners().at(id) : ListenerStatus{};
    }
    // Same fallback as set(), but it only reads the status through GetStatus and changes nothing.
    ListenerStatus status(const std::string& id) {
        halven::cli::Selector s;
        s.add_ids(id);
        halven::cli::ListenerStatusResponse out;
        EXPECT_TRUE(cli.listener().GetStatus(call_context().get(), s, &out).ok());
        return out.listeners().count(id) ? out.listeners().at(id) : ListenerStatus{};
    }
    // Sends a message through the listener and expects it back from the echo server.
    void expect_echo(Socket& s, const std::string& message) {
        // ASSERT in a void helper returns only from the helper, so the calling test goes on after
        // a failed send. The read asks for exactly as many bytes as were sent.
        ASSERT_TRUE(s.send_all(message));
        EXPECT_EQ(s.receive(message.size()), message);
    }

    // Declared first, so it exists before the cli process that records point at.
    EchoServer echo;
    TempDir home;
    CliProcess cli{home.path()};
};

// Follows one client through a tunnel from start to stop and checks the whole stream of updates.
TEST_F(CliListener, ATunnelCarriesBytesBothWaysAndReportsEachStepInOrder) {
    std::string id = add(echo.address());
    // Opened before the listener starts so that the LISTENING update is captured as well.
    StatusStream stream(cli.listener(), id);
    ListenerStatus st = set(id, true);
    ASSERT_TRUE(st.listening()) << st.last_error();
    // The listener binds loopback on a port of halven-cli's choosing when the record gives no
    // listen address.
    EXPECT_THAT(st.listen_addr(), MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
    // GetStatus must report the same address that the Update response gave.
    EXPECT_EQ(status(id).listen_addr(), st.listen_addr());

    std::string peer;
    {
        // The client lives only inside this block; closing it here produces the connection's
        // DISCONNECTED before the stop produces NOT_LISTENING.
        Socket client = connect_to(st.listen_addr());
        ASSERT_TRUE(client);
        // The client's own address, as the far side sees it; the connection updates must report it
        // as peer_addr.
        peer = client.local_address();
        expect_echo(client, "hello through the tunnel");
        // Larger than any one buffer on the way, so it crosses in many pieces.
        expect_echo(client, std::string(1 << 20, 'z'));
    }
    set(id, false);
    EXPECT_FALSE(status(id).listening());

    // Five updates: LISTENING, then CONNECTING, CONNECTED and DISCONNECTED for the one client,
    // then NOT_LISTENING.
    std::vector<ConnectionStatusUpdate> got = stream.take(5);
    EXPECT_THAT(statuses(got),
                ::testing::ElementsAre(halven::cli::LISTENING, halven::cli::CONNECTING, halven::cli::CONNECTED,
                                       halven::cli::DISCONNECTED, halven::cli::NOT_LISTENING));
    ASSERT_EQ(got.size(), 5u);
    // Indices 1 to 3 are the connection's own updates, and only those carry the client's address.
    for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(got[i].peer_addr(), peer) << i;
    for (const auto& u : got) {
        EXPECT_EQ(u.id(), id);
        EXPECT_FALSE(u.has_last_error()) << u.last_error();
    }
    // Turns a timestamp into nanoseconds since the epoch: 12 s and 5 ns give 12000000005. That
    // stays well inside long long for present dates.
    auto ts = [](const ConnectionStatusUpdate& u) { return u.ts().seconds() * 1000000000LL + u.ts().nanos(); };
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The first timestamp must lie within a minute of the wall clock, which shows that ts is a
    // real time of day and not a monotonic count.
    EXPECT_NEAR(static_cast<double>(got[0].ts().seconds()), static_cast<double>(now.count()), 60.0);
    // Timestamps may repeat but never go back.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(ts(got[i - 1]), ts(got[i]));
}

TEST_F(CliListener, AGatewayTunnelAsksTheGatewayForTheRemoteWithConnect) {
    ConnectProxy proxy;
    std::string id = add(echo.address(), proxy.url());
    ListenerStatus st = set(id, true);
    ASSERT_TRUE(st.listening());
    Socket client = connect_to(st.listen_addr());
    expect_echo(client, "via the gateway");
    std::vector<std::string> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The gateway gets exactly one request: a CONNECT request line and a Host header, both naming
    // the remote, then the blank line and nothing else.
    EXPECT_EQ(requests[0], "CONNECT " + echo.address() + " HTTP/1.1\r\nHost: " + echo.address() + "\r\n\r\n");
}

TEST_F(CliListener, BytesThatCameWithTheGatewaysAnswerReachTheClientFirst) {
    // The proxy adds its blank line after the status line it is given, so the greeting and that
    // blank line come in the same write as the answer's header.
    ConnectProxy proxy("HTTP/1.1 200 Connection established\r\n\r\ngreeting");
    std::string id = add(echo.address(), proxy.url());
    ListenerStatus st = set(id, true);
    ASSERT_TRUE(st.listening());
    Socket client = connect_to(st.listen_addr());
    // 12 bytes are "greeting" (8) plus "\r\n\r\n" (4). They must reach the client before anything
    // the remote sends back.
    EXPECT_EQ(client.receive(12), "greeting\r\n\r\n");
    expect_echo(client, "and then the remote");
}

TEST_F(CliListener, ARemoteNamedByAHostNameIsLookedUpAndEachAddressTried) {
    // localhost may stand for ::1 before 127.0.0.1, where the echo server is not listening.
    std::string id = add("localhost:" + std::to_string(echo.port()));
    ListenerStatus st = set(id, true);
    ASSERT_TRUE(st.listening());
    Socket client = connect_to(st.listen_addr());
    expect_echo(client, "found by name");
}

TEST_F(CliListener, AHalfCloseIsPassedOnSoTheRemoteStillAnswers) {
    std::string id = add(echo.address());
    ListenerStatus st = set(id, true);
    Socket client = connect_to(st.listen_addr());
    ASSERT_TRUE(client.send_all("last words"));
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(client.receive(100), "last words") << "the echo answers, then closes on the end of stream";
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(CliListener, ConnectionsAtTheSameTimeKeepTheirBytesApart) {
    std::string id = add(echo.address());
    ListenerStatus st = set(id, true);
    std::vector<Socket> clients;
    // Twenty clients are connected before any data moves.
    for (int i = 0; i < 20; ++i) clients.push_back(connect_to(st.listen_addr()));
    // Everything is sent before anything is read, so the tunnels are all open at once.
    for (size_t i = 0; i < clients.size(); ++i) {
        // Client i sends 10000 copies of its own letter, 'a' for i = 0 up to 't' for i = 19, so
        // bytes delivered to the wrong client show up as a wrong letter.
        ASSERT_TRUE(clients[i].send_all(std::string(10000, static_cast<char>('a' + i))));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i].receive(10000), std::string(10000, static_cast<char>('a' + i))) << i;
    }
}

TEST_F(CliListener, StoppingAListenerClosesItsOpenConnections) {
    std::string id = add(echo.address());
    ListenerStatus st = set(id, true);
    Socket client = connect_to(st.listen_addr());
    expect_echo(client, "ping");
    set(id, false);
    // Stopping the listener must also close a tunnel that is already open, not only stop new ones.
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_FALSE(connect_to(st.listen_addr())) << "the port is no longer served";
}

// One failure case. The two function pointers build the record's gateway URL and remote from the
// test's own proxy and echo server, which exist only inside the test body. `error` is a substring
// expected in last_error, and `name` becomes the case name.
struct FailingTunnel {
    const char* name;
    std::string (*halven_url)(ConnectProxy&);
    std::string (*remote)(EchoServer&);
    const char* error;
};

class CliListenerFailure : public CliListener, public ::testing::WithParamInterface<FailingTunnel> {};

TEST_P(CliListenerFailure, EndsTheConnectionWithItsErrorOnTheStreamAndInTheStatus) {
    // Built for every case; it matters only where the case's halven_url uses its URL. It answers
    // CONNECT with a 403.
    ConnectProxy refusing("HTTP/1.1 403 Forbidden");
    std::string id = add(GetParam().remote(echo), GetParam().halven_url(refusing));
    StatusStream stream(cli.listener(), id);
    ListenerStatus st = set(id, true);
    ASSERT_TRUE(st.listening());
    Socket client = connect_to(st.listen_addr());
    EXPECT_TRUE(client.closed_by_peer());
    // LISTENING, CONNECTING, DISCONNECTED: a failed tunnel never reports CONNECTED.
    std::vector<ConnectionStatusUpdate> got = stream.take(3);
    ASSERT_EQ(got.size(), 3u);
    // got[0] is the listener's LISTENING and is not checked here.
    EXPECT_EQ(got[1].status(), halven::cli::CONNECTING);
    EXPECT_EQ(got[2].status(), halven::cli::DISCONNECTED);
    EXPECT_THAT(got[2].last_error(), HasSubstr(GetParam().error));
    // The error from the failed connection also stays in the status that GetStatus reports.
    EXPECT_THAT(status(id).last_error(), HasSubstr(GetParam().error));
    EXPECT_TRUE(status(id).listening()) << "one failed connection leaves the listener running";
}

// Five cases, each named by its `name` field: a gateway that refuses, an https gateway URL, a
// remote port taken from free_port(), a remote with no port, and a remote that carries CR LF plus
// a header line into the CONNECT request.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliListenerFailure,
    ::testing::Values(
        FailingTunnel{"GatewayRefusesConnect", [](ConnectProxy& p) { return p.url(); },
                      [](EchoServer& e) { return e.address(); }, "gateway refused CONNECT: HTTP/1.1 403 Forbidden"},
        FailingTunnel{"HttpsGateway", [](ConnectProxy&) { return std::string("https://gw.example"); },
                      [](EchoServer& e) { return e.address(); }, "uses https"},
        FailingTunnel{"RemoteRefuses", [](ConnectProxy&) { return std::string(); },
                      [](EchoServer&) { return "127.0.0.1:" + std::to_string(free_port()); }, "Connection refused"},
        FailingTunnel{"RemoteWithoutPort", [](ConnectProxy&) { return std::string(); },
                      [](EchoServer&) { return std::string("db.internal"); }, "is not host:port"},
        FailingTunnel{"RemoteThatWouldAddHeaders", [](ConnectProxy& p) { return p.url(); },
                      [](EchoServer& e) { return e.address() + "\r\nX-Evil: 1"; }, "cannot be sent to a gateway"}),
    [](const auto& info) { return std::string(info.param.name); });

// A message string must be UTF-8: one gateway's stray bytes must not break the answers about
// every record, nor the live streams.
TEST_F(CliListener, AGatewayAnswerThatIsNotUtf8ReachesTheStatusWithReplacementCharacters) {
    // The status line of this gateway carries bytes that are not valid UTF-8.
    ConnectProxy garbling("HTTP/1.1 403 \xff\xfe bad");
    std::string id = add(echo.address(), garbling.url());
    // A second record that is never started. It makes GetStatus on all records answer for two
    // records, and it is stopped together with the first one below.
    std::string other = add(echo.address());
    StatusStream stream(cli.listener(), id);
    ListenerStatus st = set(id, true);
    ASSERT_TRUE(st.listening());
    Socket client = connect_to(st.listen_addr());
    EXPECT_TRUE(client.closed_by_peer());
    // The gateway's status line with its stray bytes replaced. last_error is compared exactly
    // here, not by substring.
    const std::string expected = "gateway refused CONNECT: HTTP/1.1 403 \xEF\xBF\xBD\xEF\xBF\xBD bad";
    std::vector<ConnectionStatusUpdate> got = stream.take(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].status(), halven::cli::DISCONNECTED);
    EXPECT_EQ(got[2].last_error(), expected);

    halven::cli::Selector all;
    all.set_all(true);
    halven::cli::ListenerStatusResponse every;
    grpc::Status get = cli.listener().GetStatus(call_context().get(), all, &every);
    ASSERT_TRUE(get.ok()) << get.error_message();
    // Both records answer, so the bad text in one did not fail the whole GetStatus reply.
    ASSERT_EQ(every.listeners().size(), 2u);
    EXPECT_EQ(every.listeners().at(id).last_error(), expected);
    halven::cli::ListenerStatusResponse stopped;
    // Stopping both records in one request must still produce a response that carries the replaced
    // text.
    grpc::Status upd = update({id, other}, false, stopped);
    ASSERT_TRUE(upd.ok()) << upd.error_message();
    EXPECT_EQ(stopped.listeners().at(id).last_error(), expected);

    // The update that follows is the stop's NOT_LISTENING, which shows that the stream outlived
    // the earlier bad text.
    auto after = stream.next();
    ASSERT_TRUE(after) << "the stream lives on";
    EXPECT_EQ(after->status(), halven::cli::NOT_LISTENING);
}

TEST_F(CliListener, ListenAddressWithoutHostMeansLoopback) {
    int port = free_port();
    std::string id = add(echo.address(), "", ":" + std::to_string(port));
    ListenerStatus st = set(id, true);
    ASSERT_TRUE(st.listening()) << st.last_error();
    EXPECT_EQ(st.listen_addr(), "127.0.0.1:" + std::to_string(port));
}

TEST_F(CliListener, AListenAddressInUseIsReportedAndNothingListens) {
    // The echo server already holds this address, so the bind fails.
    std::string id = add(echo.address(), "", echo.address());
    StatusStream stream(cli.listener(), id);
    ListenerStatus st = set(id, true);
    EXPECT_FALSE(st.listening());
    EXPECT_THAT(st.last_error(), HasSubstr("Address already in use"));
    auto u = stream.next();
    ASSERT_TRUE(u);
    // The only update is NOT_LISTENING, carrying the bind error; no LISTENING comes before it.
    EXPECT_EQ(u->status(), halven::cli::NOT_LISTENING);
    EXPECT_THAT(u->last_error(), HasSubstr("Address already in use"));
}

TEST_F(CliListener, UdpRecordsAreNotCarriedAndSaySo) {
    // A record with no name and no listen address, marked UDP.
    Record r, out;
    r.mutable_conn()->set_remote_addr(echo.address());
    r.mutable_conn()->set_protocol(halven::cli::UDP);
    ASSERT_TRUE(cli.config().Upsert(call_context().get(), r, &out).ok());
    ListenerStatus st = set(out.id(), true);
    EXPECT_FALSE(st.listening());
    // No address is reported, because nothing was bound.
    EXPECT_FALSE(st.has_listen_addr());
    EXPECT_THAT(st.last_error(), HasSubstr("UDP"));
}

TEST_F(CliListener, StartingTwiceKeepsTheOneListener) {
    std::string id = add(echo.address());
    ListenerStatus first = set(id, true);
    ListenerStatus second = set(id, true);
    EXPECT_TRUE(second.listening());
    // A second start of a running record keeps the same port rather than opening a new listener.
    EXPECT_EQ(first.listen_addr(), second.listen_addr());
}

TEST_F(CliListener, UnknownIdsAreNotFoundAndChangeNothing) {
    std::string id = add(echo.address());
    halven::cli::ListenerStatusResponse out;
    // One unknown id fails the whole request, and the known record beside it is not started
    // either.
    EXPECT_EQ(update({id, "no-such-id"}, true, out).error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_FALSE(status(id).listening());

    halven::cli::StatusUpdatesRequest req;
    req.set_connection_id("no-such-id");
    // Held in a variable because the reader uses this context until Finish returns.
    auto ctx = call_context();
    auto reader = cli.listener().StatusUpdates(ctx.get(), req);
    ConnectionStatusUpdate u;
    // No updates come from a stream for an unknown id; it just ends with NOT_FOUND.
    EXPECT_FALSE(reader->Read(&u));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(CliListener, GetStatusAnswersEveryChosenRecord) {
    std::string on = add(echo.address());
    std::string off = add(echo.address());
    set(on, true);
    halven::cli::Selector all;
    all.set_all(true);
    halven::cli::ListenerStatusResponse out;
    ASSERT_TRUE(cli.listener().GetStatus(call_context().get(), all, &out).ok());
    ASSERT_EQ(out.listeners().size(), 2u);
    EXPECT_TRUE(out.listeners().at(on).listening());
    EXPECT_FALSE(out.listeners().at(off).listening());
    // A record that was never started has no listen address set at all.
    EXPECT_FALSE(out.listeners().at(off).has_listen_addr());
}

TEST_F(CliListener, EveryStreamOfOneRecordGetsEveryUpdate) {
    std::string id = add(echo.address());
    StatusStream a(cli.listener(), id);
    // Two streams for the same record, both opened before the start.
    StatusStream b(cli.listener(), id);
    set(id, true);
    set(id, false);
    for (StatusStream* s : {&a, &b}) {
        // Each stream gets both updates, in order, so an update goes to every open stream of the
        // record and is not shared out between them.
        EXPECT_THAT(statuses(s->take(2)), ::testing::ElementsAre(halven::cli::LISTENING, halven::cli::NOT_LISTENING));
    }
}

TEST_F(CliListener, DeletingARecordStopsItsListener) {
    std::string id = add(echo.address());
    ListenerStatus st = set(id, true);
    halven::cli::Selector s;
    s.add_ids(id);
    google::protobuf::Empty empty;
    ASSERT_TRUE(cli.config().Delete(call_context().get(), s, &empty).ok());
    // Deleting the record frees its port, with no separate stop call.
    EXPECT_FALSE(connect_to(st.listen_addr()));
}

TEST_F(CliListener, SavingARunningRecordRestartsItsListenerWithTheNewRemote) {
    EchoServer other;
    int port = free_port();
    // A fixed listen address, so the listener can be checked at the same address after the
    // restart.
    std::string fixed = "127.0.0.1:" + std::to_string(port);
    std::string id = add(echo.address(), "", fixed);
    StatusStream stream(cli.listener(), id);
    ASSERT_TRUE(set(id, true).listening());
    Socket before = connect_to(fixed);
    expect_echo(before, "to the first remote");

    // The second remote tells itself apart: its echo goes through a gateway, which records
    // what it was asked for.
    ConnectProxy proxy;
    // Same id and listen address, so the Upsert replaces the running record. Only the remote and
    // the gateway change.
    Record edited, stored;
    edited.set_id(id);
    edited.mutable_conn()->set_name("test");
    edited.mutable_conn()->set_remote_addr(other.address());
    edited.mutable_conn()->set_halven_url(proxy.url());
    edited.mutable_conn()->set_listen_addr(fixed);
    ASSERT_TRUE(cli.config().Upsert(call_context().get(), edited, &stored).ok());
    // The save itself restarts the listener and closes the tunnel that was open to the old remote.
    EXPECT_TRUE(before.closed_by_peer()) << "a connection to the old remote ends as on a manual stop";

    ListenerStatus st = status(id);
    ASSERT_TRUE(st.listening()) << st.last_error();
    EXPECT_EQ(st.listen_addr(), fixed) << "a fixed listen address is kept";
    Socket after = connect_to(fixed);
    expect_echo(after, "to the second remote");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // The request names the new remote, so the restarted listener really uses the saved record.
    EXPECT_THAT(proxy.requests()[0], HasSubstr("CONNECT " + other.address() + " "));

    halven::cli::Selector s;
    s.add_ids(id);
    google::protobuf::Empty empty;
    ASSERT_TRUE(cli.config().Delete(call_context().get(), s, &empty).ok());
    // Deleting the record closes the tunnel that was open through the restarted listener.
    EXPECT_TRUE(after.closed_by_peer());
    EXPECT_FALSE(connect_to(fixed)) << "a deleted record's port is no longer served";

    // before: CONNECTING, CONNECTED, DISCONNECTED; after: the same three.
    EXPECT_THAT(statuses(stream.take(11)),
                ::testing::ElementsAre(halven::cli::LISTENING, halven::cli::CONNECTING, halven::cli::CONNECTED,
                                       halven::cli::DISCONNECTED, halven::cli::NOT_LISTENING, halven::cli::LISTENING,
                                       halven::cli::CONNECTING, halven::cli::CONNECTED, halven::cli::DISCONNECTED,
                                       halven::cli::NOT_LISTENING));
}

TEST_F(CliListener, SavingARecordWithAFreeListenPortKeepsThePortItHas) {
    // No listen address, so halven-cli chose the port when it started the listener.
    std::string id = add(echo.address());
    ListenerStatus first = set(id, true);
    ASSERT_TRUE(first.listening());
    ConnectProxy proxy;
    Record edited, stored;
    edited.set_id(id);
    edited.mutable_conn()->set_remote_addr(echo.address());
    edited.mutable_conn()->set_halven_url(proxy.url());
    ASSERT_TRUE(cli.config().Upsert(call_context().get(), edited, &stored).ok());
    ListenerStatus st = status(id);
    ASSERT_TRUE(st.listening()) << st.last_error();
    // The port chosen at the first start must survive the restart caused by the save.
    EXPECT_EQ(st.listen_addr(), first.listen_addr()) << "the port the application shows stays right";
    Socket client = connect_to(st.listen_addr());
    expect_echo(client, "now through the gateway");
    // Exactly one CONNECT shows that the new connection went through the newly saved gateway.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(CliListener, AnImportThatReplacesARunningRecordRestartsItsListener) {
    std::string id = add(echo.address());
    ListenerStatus first = set(id, true);
    ASSERT_TRUE(first.listening());
    ConnectProxy proxy;
    halven::cli::ImportRequest req;
    // A format 2 document with one record that has the running record's id, so the import replaces
    // that record with one that uses the gateway.
    req.set_data(R"({"format":2,"records":[{"id":")" + id + R"(","conn":{"remote_addr":")" + echo.address() +
                 R"(","halven_url":")" + proxy.url() + R"("}}]})");
    google::protobuf::Empty empty;
    grpc::Status imported = cli.config().Import(call_context().get(), req, &empty);
    ASSERT_TRUE(imported.ok()) << imported.error_message();
    ListenerStatus st = status(id);
    ASSERT_TRUE(st.listening()) << st.last_error();
    Socket client = connect_to(st.listen_addr());
    expect_echo(client, "through the imported gateway");
    // One CONNECT at the gateway shows the listener was restarted with the imported record.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(CliListener, SavingAStoppedRecordStartsNothingAndATagOnlyEditKeepsTheTunnelsOpen) {
    std::string stopped = add(echo.address());
    std::string running = add(echo.address());
    ListenerStatus st = set(running, true);
    Socket client = connect_to(st.listen_addr());
    expect_echo(client, "open");
    // Both records get the same edit: a new tag on the record just as List returned it.
    for (const std::string& id : {stopped, running}) {
        halven::cli::Selector s;
        s.add_ids(id);
        halven::cli::Records got;
        ASSERT_TRUE(cli.config().List(call_context().get(), s, &got).ok());
        ASSERT_EQ(got.records_size(), 1);
        // Starting from the stored record keeps every other field as it is, so only the tag
        // changes.
        Record edited = got.records(0), stored;
        edited.add_tags("new tag");
        ASSERT_TRUE(cli.config().Upsert(call_context().get(), edited, &stored).ok());
    }
    // Saving a stopped record does not start it.
    EXPECT_FALSE(status(stopped).listening());
    // The client opened before the edit still echoes, so the tag-only save did not restart the
    // running listener.
    expect_echo(client, "nothing that carries bytes changed");
}

TEST_F(CliListener, RecordsWithAutostartListenAfterARestart) {
    Record r, out;
    r.mutable_conn()->set_remote_addr(echo.address());
    // No listen address and no name, only the autostart flag.
    r.mutable_conn()->set_autostart(true);
    ASSERT_TRUE(cli.config().Upsert(call_context().get(), r, &out).ok());
    std::string manual = add(echo.address());
    // autostart takes effect only when halven-cli starts, not when the record is saved.
    EXPECT_FALSE(status(out.id()).listening()) << "saving a record starts nothing";
    // The process is restarted with the same home directory, so the records saved above are read
    // again.
    cli.stop();
    ASSERT_TRUE(cli.start());
    ListenerStatus st = status(out.id());
    ASSERT_TRUE(st.listening()) << st.last_error();
    // A record without autostart stays stopped after the restart.
    EXPECT_FALSE(status(manual).listening());
    Socket client = connect_to(st.listen_addr());
    expect_echo(client, "started by itself");
}

// A record that carries to one of halven-cli's own listening sockets would have each connection
// open another to itself until the descriptors run out. `own` is the port the record listens on,
// `grpc` the gRPC port, `other` the port of another record's running listener.
struct SelfLoop {
    const char* name;
    const char* listen_host;
    // Builds the record's remote from the three ports described above, each case using the one it
    // needs.
    std::string (*remote)(int own, int grpc, int other);
    std::string (*halven_url)(int own);
};

class CliSelfLoop : public CliListener, public ::testing::WithParamInterface<SelfLoop> {
protected:
    // The descriptor limit is set before CliListener::SetUp starts the process.
    void SetUp() override {
        // Low enough that a loop that is not caught ends soon.
        cli.limit_descriptors(256, 256);
        CliListener::SetUp();
    }
};

TEST_P(CliSelfLoop, IsRefusedWithTheReasonAndCostsNoDescriptors) {
    std::string other_id = add(echo.address());
    ListenerStatus other = set(other_id, true);
    ASSERT_TRUE(other.listening()) << other.last_error();
    int other_port = std::stoi(other.listen_addr().substr(other.listen_addr().rfind(':') + 1));
    int own = free_port();
    std::string id = add(GetParam().remote(own, cli.port(), other_port), GetParam().halven_url(own),
                         std::string(GetParam().listen_host) + ":" + std::to_string(own));
    ListenerStatus st = set(id, true);
    ASSERT_TRUE(st.listening()) << st.last_error();
    // The baseline is counted with both listeners already open, so only what one client costs is
    // measured.
    size_t before = open_descriptors(cli.pid());

    Socket client = connect_to("127.0.0.1", own);
    ASSERT_TRUE(client);
    // Up to 10 s for halven-cli to refuse the connection and close the client.
    EXPECT_TRUE(client.closed_by_peer(10000));
    // Gives halven-cli time to release the descriptors of the closed connection before they are
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t after = open_descriptors(cli.pid());
    std::cout << GetParam().name << ": " << after << " descriptors after one client (" << before << " before)\n";
    // Allows two descriptors of slack. A loop would have used up to the limit of 256.
    EXPECT_LE(after, before + 2);
    EXPECT_THAT(status(id).last_error(), HasSubstr("is a listening socket of this halven-cli"));
    // A refused connection leaves the listener itself running.
    EXPECT_TRUE(status(id).listening());
    Socket still = connect_to(other.listen_addr());
    expect_echo(still, "the other listener carries on");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliSelfLoop,
    ::testing::Values(SelfLoop{"ItsOwnListenAddress", "127.0.0.1",
                               [](int own, int, int) { return "127.0.0.1:" + std::to_string(own); },
                               [](int) { return std::string(); }},
                      SelfLoop{"ItsOwnAddressByName", "127.0.0.1",
                               [](int own, int, int) { return "localhost:" + std::to_string(own); },
                               [](int) { return std::string(); }},
                      SelfLoop{"AListenerOnEveryAddress", "0.0.0.0",
                               [](int own, int, int) { return "127.0.0.1:" + std::to_string(own); },
                               [](int) { return std::string(); }},
                      SelfLoop{"TheGrpcPort", "127.0.0.1",
                               [](int, int grpc, int) { return "127.0.0.1:" + std::to_string(grpc); },
                               [](int) { return std::string(); }},
                      SelfLoop{"AnotherRecordsListener", "127.0.0.1",
                               [](int, int, int other) { return "127.0.0.1:" + std::to_string(other); },
                               [](int) { return std::string(); }},
                      SelfLoop{"AGatewayThatIsItsOwnListener", "127.0.0.1",
                               [](int, int, int) { return std::string("db:5432"); },
                               [](int own) { return "http://127.0.0.1:" + std::to_string(own); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halven::api_process::test
