// The benchmark client built on our channel and service clients: bench_ours <port>.
#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74: see platform/base/compiler_workarounds.hpp

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/grpc/bench_common.hpp"
#include "platform/grpc/status_text.hpp"
#include "proto/clients/clients.hpp"

namespace asio = boost::asio;
using namespace halven;
using namespace halven::bench;
using halven::grpc::awaitable;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_ours: %s\n", what.c_str());
    std::exit(1);
}

// The client is taken by value, so the coroutine frame keeps its own copy across each co_await.
// Calls run one after another, and each sample is in microseconds.
awaitable<std::vector<double>> timed_calls(cli::ConfigClient client, int calls) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        auto reply = co_await client.List(cli::Selector{.all = true, .ids = {}, .tags = {}});
        samples.push_back(seconds_since(start) * 1e6);
        if (!reply || reply->records.size() != 100) fail("List failed");
    }
    co_return samples;
}

// All workers share one counter through the shared_ptr. Since fetch_sub returns the old value,
// exactly the starting count of calls is made across them.
awaitable<void> calls_until(cli::ConfigClient client, std::shared_ptr<std::atomic<int>> left) {
    while (left->fetch_sub(1) > 0) {
        auto reply = co_await client.List(cli::Selector{.all = true, .ids = {}, .tags = {}});
        if (!reply || reply->records.size() != 100) fail("List failed");
    }
}

// next() yields an error, an update, or an empty value at the end of the stream. Only the empty
// value ends the count; an error fails the bench.
awaitable<long> stream_all(cli::ListenerClient client) {
    cli::StatusUpdatesRequest request;
    request.connection_id = std::to_string(kStreamMessages);
    auto stream = co_await client.StatusUpdates(std::move(request));
    if (!stream) fail("StatusUpdates failed: " + grpc::status_text(stream.error()));
    long count = 0;
    for (;;) {
        auto update = co_await stream->next();
        if (!update) fail("stream failed: " + grpc::status_text(update.error()));
        if (!*update) break;
        ++count;
    }
    co_return count;
}

// Writes the connected channel through out and returns only whether it worked, so main gets the
// result back through a future<bool>. On failure *out stays empty.
awaitable<bool> open_channel(std::string endpoint, std::shared_ptr<std::shared_ptr<grpc::Channel>> out) {
    auto channel = co_await grpc::Channel::connect(co_await asio::this_coro::executor, std::move(endpoint));
    if (!channel) co_return false;
    *out = *channel;
    co_return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) fail("usage: bench_ours <port> [stream]");
    // With a second argument only the stream rounds run, and the result line shows 0 for unary_qps
    // and p50_latency_us.
    const bool stream_only = argc == 3;
    asio::io_context io;
    // The work guard keeps both io.run() threads from returning while no work is queued yet.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    auto channel = std::make_shared<std::shared_ptr<grpc::Channel>>();
    if (!asio::co_spawn(io, open_channel(std::string("http://127.0.0.1:") + argv[1], channel), asio::use_future).get())
        fail("cannot connect");
    cli::ConfigClient config(*channel);
    cli::ListenerClient listener(*channel);

    double p50 = 0;
    double qps = 0;
    if (!stream_only) {
        asio::co_spawn(io, timed_calls(config, kWarmupCalls), asio::use_future).get();
        p50 = median_us(asio::co_spawn(io, timed_calls(config, kLatencyCalls), asio::use_future).get());

        auto left = std::make_shared<std::atomic<int>>(kThroughputCalls);
        const auto start = Clock::now();
        std::vector<std::future<void>> workers;
        // The 16 coroutines interleave on the two io threads rather than each getting a thread of
        // its own.
        for (int i = 0; i < kConcurrency; ++i)
            workers.push_back(asio::co_spawn(io, calls_until(config, left), asio::use_future));
        for (auto& w : workers) w.get();
        qps = kThroughputCalls / seconds_since(start);
    }

    double best = 0;
    for (int round = 0; round < kStreamRounds; ++round) {
        const auto t0 = Clock::now();
        const long count = asio::co_spawn(io, stream_all(listener), asio::use_future).get();
        if (count != kStreamMessages) fail("stream ended early");
        best = std::max(best, count / seconds_since(t0));
    }

    print_result("ours", qps, best, p50);
    // The channel and both clients are released before the work guard is dropped. After that, io
    // is stopped and its threads are joined.
    channel->reset();
    config = cli::ConfigClient(nullptr);
    listener = cli::ListenerClient(nullptr);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
}
