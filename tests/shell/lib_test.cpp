/*
 * Tests for src/lib: the coroutine that turns events from the API process into log records and an
 * exit request, and the search for a free loopback port. A FakeShell hands the coroutine a runtime
 * it does not own and turns request_exit into a future the test waits on. A log sink installed for
 * the test gathers the records under a mutex, since the coroutine writes them from a runtime
 * worker while the test thread reads them.
 */
#include "src/lib/lib.hpp"

#include "platform/base/log.hpp"
#include "platform/base/runtime.hpp"
#include "src/api/app_state.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

namespace {

// The application handle as src/lib sees it, recording exit requests. It does not own the runtime:
// the watcher's coroutine may drop the last reference to it on a worker, and a runtime destroyed there
// would have to join the very thread it runs on.
class FakeShell final : public halven::api::Shell {
public:
    explicit FakeShell(boost::asio::io_context& runtime) : runtime_(runtime) {}
    boost::asio::io_context& runtime() override { return runtime_; }
    halven::api::AppState& app_state() override { return state_; }
    void emit(std::string_view, std::string) override {}
    // A promise takes one value, so a second exit request would throw; the watcher is expected to
    // ask once.
    void request_exit(int code) override { exit_code_.set_value(code); }
    std::optional<halven::api::FileChoice> save_dialog(const halven::api::SaveDialogOptions&) override { return {}; }
    std::optional<halven::api::FileChoice> open_dialog() override { return {}; }
    // Can be called only once per FakeShell, since a promise hands out a single future.
    std::future<int> exit_requested() { return exit_code_.get_future(); }

private:
    boost::asio::io_context& runtime_;
    halven::api::AppState state_;
    std::promise<int> exit_code_;
};

struct Record {
    halven::log::Level level;
    std::string target;
    std::string message;
};

}  // namespace

TEST(ApiProcessWatcher, LogsStandardErrorLinesDropsStandardOutputAndRequestsExitOneOnTermination) {
    std::mutex mutex;
    std::vector<Record> records;
    // The sink runs on the runtime's thread and the check below reads on the test thread, so both
    // sides take the mutex.
    halven::log::set_sink([&](halven::log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex);
        records.push_back({level, std::string(target), std::string(message)});
    });
    halven::Runtime runtime{2};
    auto shell = std::make_shared<FakeShell>(runtime.context());
    auto exit_code = shell->exit_requested();
    // Shared between the producer thread, which sends and then closes, and the watcher coroutine,
    // which reads until the channel closes.
    auto events = std::make_shared<halven::shell::CommandEvents>();
    boost::asio::co_spawn(shell->runtime(), halven::lib::watch_api_process_events(events, shell),
                          boost::asio::detached);

    using Kind = halven::shell::CommandEvent::Kind;
    std::thread producer([events] {
        auto line = [](Kind kind, std::string text) {
            halven::shell::CommandEvent e;
            e.kind = kind;
            e.line.assign(text.begin(), text.end());
            return e;
        };
        events->send(line(Kind::Stderr, "x\n"));
        events->send(line(Kind::Stdout, "never logged\n"));
        // The invalid byte is expected back replaced, not dropped, and the rest of the line kept.
        events->send(line(Kind::Stderr, std::string("bad \xff byte\n")));
        // A NUL byte is a character like any other: the rest of the line after it is logged too.
        events->send(line(Kind::Stderr, std::string("nul \0 kept\n", 11)));
        // An Error event produces no record: only four of the six events sent show up in the check
        // below.
        halven::shell::CommandEvent error;
        error.kind = Kind::Error;
        error.error = "read failed";
        events->send(error);
        halven::shell::CommandEvent end;
        end.kind = Kind::Terminated;
        end.code = 2;
        events->send(end);
        events->close();
    });
    // A bounded wait, so a watcher that never asks to exit fails the test instead of hanging it.
    ASSERT_EQ(exit_code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The exit code is 1 whatever code the API process ended with: it ended with 2 here.
    EXPECT_EQ(exit_code.get(), 1);
    producer.join();
    // The sink is removed before the records are read, so no later record can arrive during the
    // checks.
    halven::log::set_sink(nullptr);

    std::lock_guard lock(mutex);
    // Three stderr lines plus the termination record; the stdout line is absent.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].target, "zezodov_lib");
    EXPECT_EQ(records[0].level, halven::log::Level::Info);
    EXPECT_EQ(records[0].message, "x\n");
    EXPECT_EQ(records[1].message, "bad \xef\xbf\xbd byte\n");
    EXPECT_EQ(records[2].message, std::string("nul \0 kept\n", 11));
    EXPECT_EQ(records[3].level, halven::log::Level::Error);
    EXPECT_EQ(records[3].message, "HALVEN API process terminated with exit code: 2 (signal: none)");
}

TEST(FreePortSearch, FindsALoopbackPortThatCanBeBoundRightAfterwards) {
    auto port = halven::lib::find_free_port();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*port);
    // A port that is still free right after the search can be bound again on loopback.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}
