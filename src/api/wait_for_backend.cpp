#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/api/commands.hpp"

namespace halven::api {

awaitable<nlohmann::json> wait_for_backend(const AppState& state) {
    // The lock is never held across the wait, so the connection task's one write is not held up.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!backend_ready(state)) {
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

}  // namespace halven::api
