// A producer of numbered events that, like the status forwarder, can wait for each event to be
// handed over by the shell (every listening page has run it), for the shell test helpers.
#pragma once

#include "platform/shell/app.hpp"
#include "platform/shell/permissions.hpp"
#include "src/lib/lib.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace halven::test {

class PacedProducer {
public:
    using Clock = std::chrono::steady_clock;
    explicit PacedProducer(halven::shell::App& app) : app_(app) {}

    // Emits the next number as the payload of `event`.
    void emit(const std::string& event = "tick") {
        std::uint64_t n;
        {
            std::lock_guard lock(mutex_);
            n = ++emitted_;
        }
        app_.emit(event, std::to_string(n), [this] {
            std::lock_guard lock(mutex_);
            ++handed_;
            changed_.notify_all();
        });
    }
    // Waits until every emitted event has been handed over; false at `deadline`.
    bool all_handed_by(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return handed_ == emitted_; });
    }
    std::uint64_t handed() {
        std::lock_guard lock(mutex_);
        return handed_;
    }
    std::uint64_t emitted() {
        std::lock_guard lock(mutex_);
        return emitted_;
    }

private:
    halven::shell::App& app_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t emitted_ = 0;
    std::uint64_t handed_ = 0;
};

// Builds the helper's application, with only the shell's event commands let through to every
// window of its page, and runs it: 1 when it cannot be built.
inline int run_with_only_event_commands(halven::shell::Builder& builder) {
    namespace shell = halven::shell;
    auto context = halven::lib::application_context();
    shell::CommandGrant any_window{shell::Origin::Local, {shell::WindowPattern("*")}, {}};
    context.permissions =
        shell::PermissionTable({{"plugin:event|listen", {any_window}}, {"plugin:event|unlisten", {any_window}}});
    auto app = builder.build(std::move(context));
    if (!app) {
        std::printf("build failed: %s\n", app.error().c_str());
        std::fflush(stdout);
        return 1;
    }
    (*app)->run([](shell::App&, shell::RunEvent&) {});
    return 0;
}

}  // namespace halven::test
