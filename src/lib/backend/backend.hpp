// The connection task: links the application to the API process once, with bounded retries, and
// fills AppState.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>  // Boost 1.74: see platform/base/compiler_workarounds.hpp

#include <boost/asio/awaitable.hpp>

#include "platform/base/expected.hpp"
#include "platform/grpc/channel.hpp"
#include "src/api/shell.hpp"

namespace halven::lib {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Log target of src/lib.
inline constexpr const char* kLibLogTarget = "zezodov_lib";

struct RetryPolicy {
    std::uint32_t max_retries = 10;
    // Wait before the second attempt; it doubles after every retry (1 s, 2 s, ... 512 s).
    std::chrono::nanoseconds initial_delay = std::chrono::seconds(1);
};

// Connects to `endpoint` ("http://127.0.0.1:<port>"): the first attempt at once, then up to
// `max_retries` more, each after the doubled delay and an info line "Connection attempt failed,
// retrying in <delay>...". Fails with "Failed to connect after <max_retries> retries: " and the
// last attempt's error text.
awaitable<Expected<std::shared_ptr<grpc::Channel>, std::string>> connect_with_retry(
    std::string endpoint, std::uint32_t max_retries, std::chrono::nanoseconds initial_delay);

// The task that the setup hook spawns once on the runtime. On success it stores both clients in
// AppState, sets ready, logs "backend is ready" and emits `backend_ready` (payload true), all in
// one write-locked step. It requests exit code 2 when every attempt failed and 3 when AppState's
// lock is poisoned. `policy` is for tests; the application passes the default.
awaitable<void> connect_backend(std::string endpoint, std::shared_ptr<api::Shell> shell, RetryPolicy policy = {});

// A retry delay as it appears in the log: whole seconds as "<n>s" (1s, 512s). A delay that is not
// whole seconds, which only a test's short schedule gives, is written as "<n>ms" or "<n>ns".
std::string delay_text(std::chrono::nanoseconds delay);

}  // namespace halven::lib
