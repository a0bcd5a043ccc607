/*
 * Runs one io_context on a pool of threads; a work guard keeps them running while no work is
 * queued.
 */
#include "platform/base/runtime.hpp"

#include <algorithm>

namespace halven {

Runtime::Runtime(unsigned threads) : work_(boost::asio::make_work_guard(context_)) {
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    // Dropping the guard, stopping the context and clearing the workers leaves a second call with
    // nothing to do.
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
}

}  // namespace halven
