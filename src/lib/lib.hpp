// The application's start: assembly of the shell, the setup hook that launches the HALVEN API
// process and the tray, the main window and the handlers that bring it back.
#pragma once

#include "platform/base/expected.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/child_process.hpp"
#include "platform/shell/plugins.hpp"
#include "src/api/shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halven::lib {

// The process's entry function: calls run, which does not return.
[[noreturn]] void entry_point();

// Registers the plugins, state and hooks, builds the context on its own thread, builds the
// application and hands the main thread to the event loop.
[[noreturn]] void run();

// The two hooks that tests may wrap to time events around them; run() uses the ones below.
struct Hooks {
    shell::Builder::SetupHook setup;
    shell::SingleInstancePlugin::Callback on_second_instance;
};
// The setup hook: tray, API process, its watcher, the backend connection and the main window.
halven::Expected<void, std::string> setup(shell::App& app);
// Any thread: the window work is carried out on the main thread.
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);

// The builder with every plugin, the state and the hooks registered (steps before the context).
shell::Builder application_builder(Hooks hooks = {setup, on_second_instance});

// The compiled-in application context, built on a thread with an 8 MiB stack; stops the
// process (status 101) when it cannot be built.
shell::ApplicationContext application_context();

// A port that a loopback listener could bind just now, or nothing.
std::optional<std::uint16_t> find_free_port();

// Logs the API process's standard-error lines and requests exit code 1 when it terminates.
boost::asio::awaitable<void> watch_api_process_events(std::shared_ptr<shell::CommandEvents> events,
                                                      std::shared_ptr<api::Shell> app);

halven::Expected<void, std::string> create_main_window(shell::App& app);
shell::WebviewWindow* get_main_window(shell::App& app);

void on_menu_event(shell::App& app, const shell::MenuEvent& event);

// The application handle that src/api and the connection task see.
std::shared_ptr<api::Shell> app_shell(shell::App& app);

}  // namespace halven::lib
