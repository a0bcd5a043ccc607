// The multi-threaded asynchronous runtime: one io_context run by a pool of worker threads.
//
// The program's one pool: the desktop shell owns one for the application's life and hands its
// context to the core; tests and zezodov-invoke make their own. It lives here, below both, because
// the shell knows nothing of the core and the core builds without GTK.
#pragma once

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace halven {

class Runtime {
public:
    // Starts `threads` workers (at least one; 0 picks the number of processors, at least two,
    // so that a blocking dialog never stalls the whole runtime).
    explicit Runtime(unsigned threads = 0);
    // Stops the context and joins the workers; tasks that are still suspended are destroyed.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return context_; }

    // Stops the context and joins the workers. Idempotent; must not be called from a worker.
    void stop();

private:
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

}  // namespace halven
