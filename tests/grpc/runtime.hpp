// An io_context run by a few worker threads, like the application's runtime, and a way for a
// test to wait for one coroutine's result.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/grpc/channel.hpp"

namespace halven::grpc::testing {

class Runtime {
public:
    explicit Runtime(int threads = 3) : work_(boost::asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs `task` on the runtime and returns its result; throws when it takes longer than `limit`
    // (a hung call must fail the test, not stall the suite).
    template <class T>
    T run(awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(
            io_,
            [promise, task = std::move(task)]() mutable -> awaitable<void> {
                promise->set_value(co_await std::move(task));
            },
            boost::asio::detached);
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the call did not finish");
        return future.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace halven::grpc::testing
