/*
 * Opens the gRPC channel to the API process with doubling retries and, once connected, publishes
 * both clients into AppState under its write lock. connect_backend turns a final connection
 * failure into exit request 2, and delay_text formats the waits for the retry log line.
 */
#include "src/lib/backend/backend.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/log.hpp"
#include "proto/clients/clients.hpp"
#include "src/api/app_state.hpp"

namespace halven::lib {

// The largest whole unit is chosen by remainder: 2 s gives "2s", 1500 ms gives "1500ms", and
// 1500001 ns gives "1500001ns".
std::string delay_text(std::chrono::nanoseconds delay) {
    using namespace std::chrono;
    if (delay % seconds(1) == nanoseconds::zero()) return std::to_string(duration_cast<seconds>(delay).count()) + "s";
    if (delay % milliseconds(1) == nanoseconds::zero()) {
        return std::to_string(duration_cast<milliseconds>(delay).count()) + "ms";
    }
    return std::to_string(delay.count()) + "ns";
}

awaitable<Expected<std::shared_ptr<grpc::Channel>, std::string>> connect_with_retry(
    std::string endpoint, std::uint32_t max_retries, std::chrono::nanoseconds initial_delay) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    std::uint32_t retries = 0;
    auto delay = initial_delay;
    // With max_retries 10 there are at most 11 attempts, and with the default 1 s start the waits
    // between them add up to 1 + 2 + ... + 512 = 1023 s.
    for (;;) {
        // Bound to a local first (GCC 12: see platform/base/compiler_workarounds.hpp).
        auto attempt = grpc::Channel::connect(executor, endpoint);
        auto channel = co_await std::move(attempt);
        if (channel) co_return std::move(*channel);
        // The limit is checked before sleeping, so the last failure returns at once without a
        // final wait.
        if (retries >= max_retries) {
            co_return Unexpected("Failed to connect after " + std::to_string(max_retries) +
                                 " retries: " + std::move(channel).error());
        }
        log::info(kLibLogTarget, "Connection attempt failed, retrying in " + delay_text(delay) + "...");
        timer.expires_after(delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
        ++retries;
        delay *= 2;
    }
}

awaitable<void> connect_backend(std::string endpoint, std::shared_ptr<api::Shell> shell, RetryPolicy policy) {
    auto connecting = connect_with_retry(std::move(endpoint), policy.max_retries, policy.initial_delay);
    auto channel = co_await std::move(connecting);
    if (!channel) {
        log::warn(kLibLogTarget, "Unable to create channel: " + channel.error());
        shell->request_exit(2);
        co_return;
    }
    log::info(kLibLogTarget, "Successfully connected to local HALVEN API server");

    // Both clients share the one connection.
    cli::ConfigClient config_client(*channel);
    // The config client is built from the channel first; only then is the channel moved into the
    // listener client.
    cli::ListenerClient listener_client(std::move(*channel));

    // The event goes out before the lock is released: a page that reacts to it by calling a
    // command waits on the read lock and then finds the clients.
    auto stored = shell->app_state().write([&](api::BackendClients& clients) {
        clients.ready = true;
        clients.config_client = std::move(config_client);
        clients.listener_client = std::move(listener_client);
        log::info(kLibLogTarget, "backend is ready");
        shell->emit("backend_ready", "true");
    });
    // The write reports failure when AppState's lock is poisoned; the clients are then not stored
    // and exit code 3 is requested.
    if (!stored) {
        log::error(kLibLogTarget, "Error: Could not write to AppState");
        shell->request_exit(3);
    }
}

}  // namespace halven::lib
