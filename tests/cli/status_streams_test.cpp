// Many StatusUpdates streams at once: the application opens one per visit of a connection's view
// and closes none, so a long session holds hundreds of them.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/cli_process.hpp"
#include "tests/cli/tcp_helpers.hpp"

namespace halven::api_process::test {
namespace {
using halven::cli::ConnectionStatus;
using halven::cli::ConnectionStatusUpdate;

// Reads the "Threads:" line of /proc/<pid>/status. substr(8) skips the label and stoi skips the
// spaces after it. It returns -1 if the file or the line is missing, which the ASSERT_GT below
// catches.
int thread_count(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// The context sits on the heap, so the address the reader was given stays valid when the struct
// moves into the vector.
struct OpenStream {
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReader<ConnectionStatusUpdate>> reader;
};

OpenStream open_stream(halven::cli::Listener::Stub& stub, const std::string& id) {
    OpenStream s;
    s.ctx = call_context(120000);
    halven::cli::StatusUpdatesRequest req;
    req.set_connection_id(id);
    s.reader = stub.StatusUpdates(s.ctx.get(), req);
    // The header comes once the stream is registered with the server.
    s.reader->WaitForInitialMetadata();
    return s;
}

class CliManyStreams : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cli.start());
        halven::cli::Record r, out;
        r.mutable_conn()->set_remote_addr(echo.address());
        ASSERT_TRUE(cli.config().Upsert(call_context().get(), r, &out).ok());
        id = out.id();
    }
    // Asks the listener to connect or disconnect the one record. The test expects each call to
    // give one status update on every open stream.
    void set(bool connected) {
        halven::cli::ListenerUpdateRequest req;
        req.add_connection_ids(id);
        req.set_connected(connected);
        halven::cli::ListenerStatusResponse out;
        ASSERT_TRUE(cli.listener().Update(call_context().get(), req, &out).ok());
    }

    EchoServer echo;
    TempDir home;
    CliProcess cli{home.path()};
    std::string id;
};

TEST_F(CliManyStreams, CostNoThreadEachAndEveryOneGetsEveryUpdateInOrder) {
    constexpr int kStreams = 500;
    int idle_threads = thread_count(cli.pid());
    ASSERT_GT(idle_threads, 0);
    std::vector<OpenStream> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(open_stream(cli.listener(), id));
    int threads = thread_count(cli.pid());
    // Fewer than 20 more threads for 500 streams means a stream does not hold a thread of its own.
    EXPECT_LT(threads, idle_threads + 20) << kStreams << " open streams";

    set(true);
    set(false);
    set(true);
    set(false);
    const std::vector<ConnectionStatus> expected{halven::cli::LISTENING, halven::cli::NOT_LISTENING,
                                                 halven::cli::LISTENING, halven::cli::NOT_LISTENING};
    for (size_t i = 0; i < streams.size(); ++i) {
        std::vector<ConnectionStatus> got;
        ConnectionStatusUpdate u;
        while (got.size() < expected.size() && streams[i].reader->Read(&u)) got.push_back(u.status());
        ASSERT_EQ(got, expected) << "stream " << i;
    }

    // Streams that their clients gave up leave nothing behind, and the process still serves.
    for (OpenStream& s : streams) s.ctx->TryCancel();
    // Finish collects the status of each cancelled call; that status is not checked.
    for (OpenStream& s : streams) s.reader->Finish();
    streams.clear();
    EXPECT_LT(thread_count(cli.pid()), idle_threads + 20);
    // A stream opened after the mass cancel must still be served and get the next update.
    OpenStream fresh = open_stream(cli.listener(), id);
    set(true);
    ConnectionStatusUpdate u;
    ASSERT_TRUE(fresh.reader->Read(&u));
    EXPECT_EQ(u.status(), halven::cli::LISTENING);
    fresh.ctx->TryCancel();
    fresh.reader->Finish();
}

}  // namespace
}  // namespace halven::api_process::test
