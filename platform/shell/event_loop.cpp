// The event loop: the main thread handed to GLib, the setup hook run once the loop is up and the
// work held back until it has returned.
#include "platform/shell/app.hpp"
#include "platform/shell/app_parts.hpp"

#include "platform/base/log.hpp"
#include "platform/shell/main_thread.hpp"

#include <glib.h>

#include <cstdio>

namespace halven::shell {

void App::after_setup(std::function<void()> fn) {
    {
        std::lock_guard lock(setup_mutex_);
        if (!set_up_) {
            after_setup_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void App::on_ready() {
    {
        std::lock_guard lock(loop_mutex_);
        loop_state_ = LoopState::Running;
    }
    RunEvent event{RunEvent::Kind::Ready, std::nullopt};
    if (on_event_) on_event_(*this, event);
    if (setup_) {
        if (auto r = setup_(*this); !r) {
            // Standard error alone is lost when the application was started from the desktop.
            const std::string text = "error while running the setup hook: " + r.error();
            halven::log::error(kShellLogTarget, text);
            std::fprintf(stderr, "%s\n", text.c_str());
            end_process(1);
        }
    }
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(setup_mutex_);
        set_up_ = true;
        held.swap(after_setup_);
    }
    for (auto& fn : held) fn();
}

void App::run(std::function<void(App&, RunEvent&)> on_event) {
    on_event_ = std::move(on_event);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    main_loop_ = loop;
    run_on_main([self = handle()] { self->on_ready(); });
    g_main_loop_run(loop);
    {
        std::lock_guard lock(loop_mutex_);
        loop_state_ = LoopState::Ended;
    }
    RunEvent event{RunEvent::Kind::Exit, std::nullopt};
    if (on_event_) on_event_(*this, event);
    end_process(0);
}

}  // namespace halven::shell
