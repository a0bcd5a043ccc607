// The application's command handler: the bridge's entry point for every page call.
//
// Split of work with the bridge:
// - Names that start with "plugin:" (such as "plugin:log|log") belong to the shell's plugins: the
//   bridge checks them against the window's permissions and routes them itself; they never reach
//   invoke_handler.
// - Every other call goes to invoke_handler. It knows the eleven application commands: list,
//   delete, upsert, export, import, update, get_tags, get_status, fetch_routes, wait_for_backend and
//   start_status_updates (compared byte for byte, case-sensitive).
// - invoke_handler returns false for any other name and leaves the responder untouched; the bridge
//   then rejects the call with command_not_found(name), "Command <name> not found".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/api/responder.hpp"
#include "src/api/shell.hpp"

namespace halven::api {

// A call's arguments carried as raw bytes instead of JSON (the page never sends these; every
// command then refuses its argument).
struct RawPayload {
    std::vector<std::uint8_t> bytes;
};

// What the page passed: normally a JSON object of named arguments (an empty object when it passed
// nothing).
using Payload = std::variant<nlohmann::json, RawPayload>;

// Dispatches one call. Returns at once and never blocks: for a known name it starts the command as
// a task of its own on shell->runtime(), moves `responder` into it (the task answers it exactly
// once) and returns true. For an unknown name it returns false and `responder` is left as it was.
// Callable from any thread.
bool invoke_handler(std::shared_ptr<Shell> shell, std::string_view command, Payload args, Responder& responder);

// "Command <name> not found", with the name exactly as sent.
std::string command_not_found(std::string_view command);

}  // namespace halven::api
