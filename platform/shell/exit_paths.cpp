// The ways the application ends: an exit request from any thread, the last window closing, the
// tray's Quit item, the loop's own end and a failed setup hook all come through here.
#include "platform/shell/app.hpp"
#include "platform/shell/app_parts.hpp"

#include "platform/base/log.hpp"
#include "platform/shell/main_thread.hpp"

#include <glib.h>

#include <unistd.h>
#include <cstdio>
#include <utility>

namespace halven::shell {

void App::begin_exit() {
    if (std::exchange(exit_begun_, true)) return;
    for (auto& plugin : plugins_) plugin->on_exit_begins(*this);
}

void App::exit_requested(std::optional<int> code) {
    begin_exit();
    RunEvent event{RunEvent::Kind::ExitRequested, code};
    if (on_event_) on_event_(*this, event);
    quit_loop();
}

void App::quit_loop() {
    begin_exit();
    if (main_loop_) g_main_loop_quit(main_loop_);
}

void App::request_exit(int code) {
    {
        std::lock_guard lock(loop_mutex_);
        if (loop_state_ == LoopState::Running) {
            run_on_main([self = handle(), code] { self->exit_requested(code); });
            return;
        }
        // The loop has ended and the main thread is ending the process; a second end here would
        // run the exit hooks twice and race it for the status.
        if (loop_state_ == LoopState::Ended) return;
    }
    halven::log::error(kShellLogTarget, "failed to exit: the event loop is not running");
    end_process(code);
}

void App::end_process(int status) {
    if (ending_.exchange(true)) {
        // Another thread is already running the exit hooks and ends the process with its status.
        for (;;) ::pause();
    }
    for (auto& plugin : plugins_) plugin->on_exit(*this);
    std::fflush(nullptr);
    // Worker threads may still be inside tasks; ending here skips destructors that would race
    // with them.
    ::_exit(status);
}

}  // namespace halven::shell
