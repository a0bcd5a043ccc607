// halven-cli started beside this executable on a free loopback port, the way the application
// starts it: arguments "api", "--grpc-addr", "127.0.0.1:<port>", NO_COLOR=1, standard input
// closed, standard output dropped; its standard error goes to ours.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/expected.hpp"

namespace halven::invoke {

class ApiProcess {
public:
    // `on_exit` runs on a waiter thread with the child's wait status when it ends on its own.
    static Expected<ApiProcess, std::string> start_beside_self(std::function<void(int)> on_exit);

    ApiProcess(ApiProcess&&) noexcept;
    ApiProcess& operator=(ApiProcess&&) = delete;
    // Stops the child (SIGTERM) and waits for it.
    ~ApiProcess();

    const std::string& endpoint() const { return endpoint_; }

private:
    ApiProcess() = default;
    std::string endpoint_;
    struct Child;
    std::unique_ptr<Child> child_;
};

// A port that was free on 127.0.0.1 a moment ago, or 8800 when none could be found.
unsigned short find_free_port();

}  // namespace halven::invoke
