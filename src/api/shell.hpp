// What the application core needs from the desktop shell, and nothing more.
//
// src/api and the backend connection task see the shell only through this interface, so they build
// and run without GTK: the desktop shell implements it over GTK and WebKitGTK, tests and the
// developer tool zezodov-invoke implement it with a plain worker pool and canned dialog answers.
//
// A std::shared_ptr<Shell> is the application handle: every task that outlives the call that
// started it (a command, the connection task, a status forwarder) keeps a copy of it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace halven::api {

class AppState;

// Settings of the save dialog that `export` shows.
struct SaveDialogOptions {
    std::string filter_name;                     // shown beside the filter, e.g. "halven-connection-export"
    std::vector<std::string> filter_extensions;  // without the dot, e.g. {"json"}
    std::string suggested_name;                  // file name proposed to the user; empty: none
};

// What a file dialog returned when the user made a choice.
struct FileChoice {
    // The chosen local file path; absent when the dialog returned a location that is not a local
    // file (a remote URI, say), which the commands refuse.
    std::optional<std::string> path;
};

class Shell {
public:
    virtual ~Shell() = default;

    // The multi-threaded asynchronous runtime: one io_context run by a pool of worker threads.
    // Commands, the connection task and the status forwarders are coroutines spawned on it. It runs
    // for as long as the application does.
    virtual boost::asio::io_context& runtime() = 0;

    // The one AppState of the application (managed state registered at start). Always present.
    virtual AppState& app_state() = 0;

    // Emits an event to every listener of the application's pages. `payload_json` is the event's
    // payload as JSON text (for example "true"). Callable from any thread; returns at once, without
    // waiting for any listener. A failed delivery is the shell's business and is not reported.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Emits like emit() and then calls `handed_over`, from whichever thread handed the event on,
    // once the event has been handed to the pages (the desktop shell: once every listening page
    // has run it, or its window has closed). A producer that waits for it before its next event
    // cannot queue events faster than the pages take them. When the application ends first,
    // `handed_over` may never be called.
    virtual void emit_then(std::string_view event, std::string payload_json, std::function<void()> handed_over) {
        emit(event, std::move(payload_json));
        handed_over();
    }

    // Asks the event loop to end; `code` is the requested exit code (1: the API process ended,
    // 2: no backend connection after all retries, 3: AppState cannot be written). Callable from any
    // thread; returns at once, and the caller carries on until the loop ends.
    virtual void request_exit(int code) = 0;

    // The native file dialogs. They are called from a runtime worker thread and block that worker
    // (not the runtime) while the main thread shows the dialog; they must never be called on the
    // main thread. nullopt: the dialog was closed without a choice.
    virtual std::optional<FileChoice> save_dialog(const SaveDialogOptions& options) = 0;
    // Picks one existing file; no filter, title, starting folder or parent window.
    virtual std::optional<FileChoice> open_dialog() = 0;
};

}  // namespace halven::api
