// The connection task: the retry schedule and its log lines, the one locked step that makes the
// backend ready, and the exit requests 2 and 3.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/lib/backend/backend.hpp"
#include "tests/core/child_process.hpp"
#include "tests/core/fake_shell.hpp"

namespace halven::test {
namespace {

using log::Level;

// A loopback port on which nothing listens (bound, then closed).
std::string refused_endpoint() {
    // Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back.
    // After close nothing listens there, so a connection is refused unless another socket takes
    // the port in the meantime.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Keeps only the records of target "zezodov_lib", so lines from other targets do not disturb the
// exact lists below.
std::vector<LogRecord> lib_records(LogCapture& capture) {
    std::vector<LogRecord> out;
    for (auto& r : capture.records()) {
        if (r.target == "zezodov_lib") out.push_back(r);
    }
    return out;
}

class BackendConnection : public ::testing::Test, protected CoreFixture {
protected:
    void start(const std::string& endpoint, lib::RetryPolicy policy) {
        // The task runs detached on the runtime's context, so start returns at once and the tests
        // poll the shell with wait_for.
        boost::asio::co_spawn(runtime.context(), lib::connect_backend(endpoint, shell, policy), boost::asio::detached);
    }
    LogCapture capture;
};

TEST(RetryDelayText, WholeSecondsAreWrittenAsSecondsAndShortTestDelaysAsMilliseconds) {
    using namespace std::chrono;
    EXPECT_EQ(lib::delay_text(seconds(1)), "1s");
    EXPECT_EQ(lib::delay_text(seconds(512)), "512s");
    EXPECT_EQ(lib::delay_text(milliseconds(20)), "20ms");
    EXPECT_EQ(lib::delay_text(nanoseconds(1500)), "1500ns");
}

TEST_F(BackendConnection, AListeningServerIsReadyAtTheFirstAttemptWithOneEvent) {
    ScriptedApiServer server;
    // The policy is the number of retries and the first delay, which doubles after each failed
    // attempt.
    start(server.endpoint, {10, std::chrono::milliseconds(10)});
    ASSERT_TRUE(shell->wait_for([&] { return api::backend_ready(shell->app_state()); }));
    // The ready line may follow the state change, so the test waits for both records before
    // comparing.
    ASSERT_TRUE(shell->wait_for([&] { return lib_records(capture).size() >= 2; }));
    EXPECT_EQ(lib_records(capture),
              (std::vector<LogRecord>{
                  {Level::Info, "zezodov_lib", "Successfully connected to local HALVEN API server"},
                  {Level::Info, "zezodov_lib", "backend is ready"},
              }));
    EXPECT_EQ(shell->events(), (std::vector<Event>{{"backend_ready", "true"}}));
    EXPECT_TRUE(shell->exit_codes().empty());
    // The stored clients work.
    EXPECT_EQ(invoke("get_tags", nlohmann::json::object()), resolved(R"(["a","b"])"));
}

TEST_F(BackendConnection, EveryRetryIsLoggedWithItsDoubledDelayAndTheLastFailureRequestsExitTwo) {
    // Four retries mean five attempts. The waits of 5, 10, 20 and 40 ms are each logged, and the
    // fifth failure asks for exit code 2 instead of another wait.
    start(refused_endpoint(), {4, std::chrono::milliseconds(5)});
    ASSERT_TRUE(shell->wait_for([&] { return !shell->exit_codes().empty(); }));
    EXPECT_EQ(shell->exit_codes(), std::vector<int>{2});
    EXPECT_EQ(lib_records(capture),
              (std::vector<LogRecord>{
                  {Level::Info, "zezodov_lib", "Connection attempt failed, retrying in 5ms..."},
                  {Level::Info, "zezodov_lib", "Connection attempt failed, retrying in 10ms..."},
                  {Level::Info, "zezodov_lib", "Connection attempt failed, retrying in 20ms..."},
                  {Level::Info, "zezodov_lib", "Connection attempt failed, retrying in 40ms..."},
                  {Level::Warn, "zezodov_lib",
                   "Unable to create channel: Failed to connect after 4 retries: transport error"},
              }));
    // A failed connection stores no client and emits nothing, so commands are refused.
    EXPECT_TRUE(shell->events().empty());
    EXPECT_FALSE(api::backend_ready(shell->app_state()));
    EXPECT_EQ(
        invoke("list",
               nlohmann::json{
                   {"selector", {{"all", true}, {"ids", nlohmann::json::array()}, {"tags", nlohmann::json::array()}}}}),
        rejected("Could not acquire client"));
}

TEST_F(BackendConnection, NoRetriesMeansOneAttemptAndNoWait) {
    // With no retries the single failure ends the task. A wait of the 100 s first delay would
    // overrun the 5 s limit.
    start(refused_endpoint(), {0, std::chrono::seconds(100)});
    ASSERT_TRUE(shell->wait_for([&] { return !shell->exit_codes().empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(lib_records(capture),
              (std::vector<LogRecord>{
                  {Level::Warn, "zezodov_lib",
                   "Unable to create channel: Failed to connect after 0 retries: transport error"},
              }));
}

TEST_F(BackendConnection, AServerThatComesUpLateIsReachedByALaterAttempt) {
    // Attempts at about 0, 200 and 600 ms; the server listens from about 400 ms on.
    auto endpoint = refused_endpoint();
    start(endpoint, {10, std::chrono::milliseconds(200)});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The scripted server picks its own port, so a late server is put on the refused one through
    // halven-cli, which takes the address it is given.
    ChildProcess cli({HALVEN_CLI, "api", "--grpc-addr", endpoint.substr(7)}, {"XDG_CONFIG_HOME=" + private_dir()});
    ASSERT_TRUE(shell->wait_for([&] { return api::backend_ready(shell->app_state()); }));
    auto records = lib_records(capture);
    // A slow start of the child may add more retry lines, so only the first two and the last two
    // records are checked.
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records[0].message, "Connection attempt failed, retrying in 200ms...");
    EXPECT_EQ(records[1].message, "Connection attempt failed, retrying in 400ms...");
    EXPECT_EQ(records[records.size() - 2].message, "Successfully connected to local HALVEN API server");
    EXPECT_EQ(records.back().message, "backend is ready");
    EXPECT_EQ(shell->events(), (std::vector<Event>{{"backend_ready", "true"}}));
}

TEST_F(BackendConnection, APoisonedStateIsNotWrittenAndRequestsExitThree) {
    ScriptedApiServer server;
    // With the state poisoned, the connection still succeeds but storing it fails. That asks for
    // exit code 3 and emits no event.
    shell->poison_state();
    start(server.endpoint, {10, std::chrono::milliseconds(10)});
    ASSERT_TRUE(shell->wait_for([&] { return !shell->exit_codes().empty(); }));
    EXPECT_EQ(shell->exit_codes(), std::vector<int>{3});
    EXPECT_EQ(lib_records(capture),
              (std::vector<LogRecord>{
                  {Level::Info, "zezodov_lib", "Successfully connected to local HALVEN API server"},
                  {Level::Error, "zezodov_lib", "Error: Could not write to AppState"},
              }));
    EXPECT_TRUE(shell->events().empty());
}

}  // namespace
}  // namespace halven::test
