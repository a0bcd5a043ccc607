// core_bench_ours <endpoint> <rounds> <calls per round>: `list` of every record through the
// dispatcher to the reply text the bridge sends; prints one line "round <ns per call>" per round.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/base/runtime.hpp"
#include "src/api/app_state.hpp"
#include "src/api/dispatcher.hpp"
#include "src/lib/backend/backend.hpp"

namespace {

using namespace halven;

// A shell for the dispatcher with no window behind it. Emitted events are dropped, both file
// dialogs answer with no choice, and any requested exit ends the bench with status 1 whatever code
// was asked for.
class BenchShell : public api::Shell {
public:
    explicit BenchShell(boost::asio::io_context& io) : io_(io) {}
    boost::asio::io_context& runtime() override { return io_; }
    api::AppState& app_state() override { return state_; }
    void emit(std::string_view, std::string) override {}
    void request_exit(int code) override {
        std::fprintf(stderr, "core_bench_ours: exit requested (%d)\n", code);
        std::exit(1);
    }
    std::optional<api::FileChoice> save_dialog(const api::SaveDialogOptions&) override { return std::nullopt; }
    std::optional<api::FileChoice> open_dialog() override { return std::nullopt; }

private:
    boost::asio::io_context& io_;
    api::AppState state_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: core_bench_ours <endpoint> <rounds> <calls per round>\n");
        return 2;
    }
    const std::string endpoint = argv[1];
    const int rounds = std::atoi(argv[2]), calls = std::atoi(argv[3]);
    halven::Runtime runtime(4);
    auto shell = std::make_shared<BenchShell>(runtime.context());
    // The backend connects in the background. main then polls the app state every 5 ms until it
    // reports ready, with no time limit.
    boost::asio::co_spawn(runtime.context(), lib::connect_backend(endpoint, shell, {20, std::chrono::milliseconds(50)}),
                          boost::asio::detached);
    while (!api::backend_ready(shell->app_state())) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Selects all records, with empty id and tag lists, so each reply holds the whole store.
    const nlohmann::json args = {
        {"selector", {{"all", true}, {"ids", nlohmann::json::array()}, {"tags", nlohmann::json::array()}}}};
    std::mutex mutex;
    std::condition_variable done;
    // Makes one asynchronous call synchronous. The responder stores the answer under the mutex and
    // wakes the waiter. Waiting with the has_value predicate still works when the answer arrives
    // before wait is reached.
    auto call_once = [&]() -> std::size_t {
        std::optional<api::Answer> answer;
        api::Responder responder([&](api::Answer a) {
            std::lock_guard lock(mutex);
            answer = std::move(a);
            done.notify_one();
        });
        api::invoke_handler(shell, "list", args, responder);
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return answer.has_value(); });
        // Any answer other than Resolve ends the bench after printing its text.
        if (answer->kind != api::Answer::Kind::Resolve) {
            std::fprintf(stderr, "core_bench_ours: %s\n", answer->text.c_str());
            std::exit(1);
        }
        return answer->text.size();
    };
    std::size_t bytes = call_once();  // warm-up
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) bytes = call_once();
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        // Each line holds the round's mean nanoseconds per call (integer division) and the size of
        // the last reply text. The flush lets a reader on a pipe see each line at once.
        std::printf("%lld %zu\n", static_cast<long long>(ns / calls), bytes);
        std::fflush(stdout);
    }
    runtime.stop();
}
