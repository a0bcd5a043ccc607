// The work of the eleven commands, once the dispatcher has read their argument.
//
// Each is a coroutine on the shell's runtime. It answers with a JSON value or one error text, the
// form in which the page's promise resolves or is rejected. All of them take the client they need
// from AppState under its read lock and release it before they call the API process.
//
// Every awaited call is first bound to a named local (GCC 12: see platform/base/compiler_workarounds.hpp).
#pragma once

#include <memory>
#include <string>
#include <utility>  // Boost 1.74: see platform/base/compiler_workarounds.hpp
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/base/expected.hpp"
#include "proto/types.hpp"
#include "src/api/app_state.hpp"
#include "src/api/shell.hpp"

namespace halven::api {

// A command's answer on success: a JSON value, or the reply already written as compact JSON text
// (the `list` reply, which is written straight to text).
struct ReplyText {
    std::string text;
};
using Reply = std::variant<nlohmann::json, ReplyText>;
using CommandResult = Expected<Reply, std::string>;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// Log target of the commands and the status forwarders.
inline constexpr const char* kApiLogTarget = "zezodov_lib::api";

// The page's ready gate: answers true once the backend is ready, polling every 100 ms for as long
// as it takes (a poisoned lock counts as not ready).
awaitable<nlohmann::json> wait_for_backend(const AppState& state);

// One unary call each; a failed call is "gRPC call failed: " and the status text.
awaitable<CommandResult> list_records(const AppState& state, cli::Selector selector);
awaitable<CommandResult> delete_records(const AppState& state, cli::Selector selector);
awaitable<CommandResult> upsert_record(const AppState& state, cli::Record record);
awaitable<CommandResult> get_tags(const AppState& state);
awaitable<CommandResult> update_listeners(const AppState& state, cli::ListenerUpdateRequest request);
awaitable<CommandResult> get_status(const AppState& state, cli::Selector selector);
awaitable<CommandResult> fetch_routes(const AppState& state, cli::FetchRoutesRequest request);

// Ask for a file with the shell's dialogs (blocking this worker) and move the API process's export
// bytes into it or a file's bytes into its import.
awaitable<CommandResult> export_connections(Shell& shell, cli::ExportRequest request);
awaitable<CommandResult> import_connections(Shell& shell);

// Opens the status stream of one connection and leaves a forwarder running on it; answers null.
awaitable<CommandResult> start_status_updates(std::shared_ptr<Shell> shell, std::string connection_id);
// Emits `status_update` for every message of the stream until it ends or fails.
awaitable<void> forward_status_updates(std::shared_ptr<Shell> shell, cli::StatusUpdateStream stream);

// The save dialog of `export`.
SaveDialogOptions export_dialog_options();

// The operating system's message for `error_number`, then " (os error <n>)".
std::string os_error_text(int error_number);

}  // namespace halven::api
