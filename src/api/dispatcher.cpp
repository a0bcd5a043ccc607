/*
 * Turns a page call's name into one of the eleven commands and runs it as a detached task on the
 * shell's runtime, which answers the call's responder. Only the name lookup happens in
 * invoke_handler. Reading the named argument, running the command coroutine and turning its result
 * into a resolve, a text resolve or a rejection all happen in command_task. The task owns its
 * name, payload, responder and share of the shell.
 */
#include "src/api/dispatcher.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <utility>  // Boost 1.74: see platform/base/compiler_workarounds.hpp

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proto/json/json.hpp"
#include "src/api/commands.hpp"

namespace halven::api {
namespace {

enum class Command {
    List,
    Delete,
    Upsert,
    Export,
    Import,
    Update,
    GetTags,
    GetStatus,
    FetchRoutes,
    WaitForBackend,
    StartStatusUpdates,
};

// The name's length picks the candidates; only those are compared byte for byte.
std::optional<Command> command_from_name(std::string_view name) {
    // For example "update" has six bytes and is compared with only the five six-byte names;
    // "lists", with five bytes, matches no case and falls through to nullopt.
    switch (name.size()) {
        case 4:
            if (name == "list") return Command::List;
            break;
        case 6:
            if (name == "delete") return Command::Delete;
            if (name == "upsert") return Command::Upsert;
            if (name == "export") return Command::Export;
            if (name == "import") return Command::Import;
            if (name == "update") return Command::Update;
            break;
        case 8:
            if (name == "get_tags") return Command::GetTags;
            break;
        case 10:
            if (name == "get_status") return Command::GetStatus;
            break;
        case 12:
            if (name == "fetch_routes") return Command::FetchRoutes;
            break;
        case 16:
            if (name == "wait_for_backend") return Command::WaitForBackend;
            break;
        case 20:
            if (name == "start_status_updates") return Command::StartStatusUpdates;
            break;
        default:
            break;
    }
    return std::nullopt;
}

// The name is a string of its own because the task runs after invoke_handler returns, when the
// caller's string_view may no longer be valid.
struct Call {
    std::string name;
    Payload args;
};

// Looks `key` up in the call's arguments and converts it with `reader`; the error is the text the
// page receives.
template <class Reader>
auto read_argument(const Call& call, std::string_view key, Reader reader)
    -> Expected<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type, std::string> {
    // For key "selector" of command "list" this is "invalid args `selector` for command `list`: ",
    // put before every error below.
    std::string prefix = "invalid args `" + std::string(key) + "` for command `" + call.name + "`: ";
    if (std::holds_alternative<RawPayload>(call.args)) {
        return Unexpected(prefix + "command " + call.name + " expected a value for key " + std::string(key) +
                          " but the IPC call used a bytes payload");
    }
    const auto& args = std::get<nlohmann::json>(call.args);
    // A payload that is JSON but not an object (null, an array) is reported the same as a missing
    // key.
    auto found = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || found == args.end()) {
        return Unexpected(prefix + "command " + call.name + " missing required key " + std::string(key));
    }
    // The reader's own error text gets the prefix; a converted value is returned as is.
    HALVEN_TRY_MAP(value, reader(*found), [&](const std::string& error) { return prefix + error; });
    return value;
}

// Exactly one of reject, resolve_text or resolve is called per result; a ReplyText is passed on as
// text without being parsed into a JSON value.
void answer(Responder& responder, CommandResult result) {
    if (!result) {
        responder.reject(std::move(result).error());
    } else if (auto* text = std::get_if<ReplyText>(&*result)) {
        responder.resolve_text(std::move(text->text));
    } else {
        responder.resolve(std::get<nlohmann::json>(*result));
    }
}

// Each case reads its argument first and, on a read error, returns that error as the result
// without calling the command; otherwise it awaits the command and returns its result.
awaitable<CommandResult> run(const std::shared_ptr<Shell>& shell, Command command, const Call& call) {
    AppState& state = shell->app_state();
    switch (command) {
        case Command::List: {
            HALVEN_CO_TRY(selector, read_argument(call, "selector", cli::selector_from_json));
            {
                auto work = list_records(state, std::move(selector));
                co_return co_await std::move(work);
            }
        }
        case Command::Delete: {
            HALVEN_CO_TRY(selector, read_argument(call, "selector", cli::selector_from_json));
            {
                auto work = delete_records(state, std::move(selector));
                co_return co_await std::move(work);
            }
        }
        case Command::Upsert: {
            HALVEN_CO_TRY(record, read_argument(call, "record", cli::record_from_json));
            {
                auto work = upsert_record(state, std::move(record));
                co_return co_await std::move(work);
            }
        }
        case Command::Export: {
            HALVEN_CO_TRY(request, read_argument(call, "exportRequest", cli::export_request_from_json));
            {
                auto work = export_connections(*shell, std::move(request));
                co_return co_await std::move(work);
            }
        }
        case Command::Import: {
            auto work = import_connections(*shell);
            co_return co_await std::move(work);
        }
        case Command::Update: {
            HALVEN_CO_TRY(request, read_argument(call, "updateRequest", cli::listener_update_request_from_json));
            {
                auto work = update_listeners(state, std::move(request));
                co_return co_await std::move(work);
            }
        }
        case Command::GetTags: {
            auto work = get_tags(state);
            co_return co_await std::move(work);
        }
        case Command::GetStatus: {
            HALVEN_CO_TRY(selector, read_argument(call, "selector", cli::selector_from_json));
            {
                auto work = get_status(state, std::move(selector));
                co_return co_await std::move(work);
            }
        }
        case Command::FetchRoutes: {
            HALVEN_CO_TRY(request, read_argument(call, "request", cli::fetch_routes_request_from_json));
            {
                auto work = fetch_routes(state, std::move(request));
                co_return co_await std::move(work);
            }
        }
        case Command::WaitForBackend: {
            auto work = wait_for_backend(state);
            co_return co_await std::move(work);
        }
        case Command::StartStatusUpdates: {
            HALVEN_CO_TRY(id, read_argument(call, "connectionId", cli::string_from_json));
            {
                // This command gets the shared shell itself rather than AppState, since the
                // forwarder it leaves running needs the shell after this task ends.
                auto work = start_status_updates(shell, std::move(id));
                co_return co_await std::move(work);
            }
        }
    }
    // Every enumerator returns above; this is reached only by a Command value outside them.
    co_return Unexpected(command_not_found(call.name));
}

awaitable<void> command_task(std::shared_ptr<Shell> shell, Command command, Call call, Responder responder) {
    // Placeholder only: both the try and the catch assign it before it is read.
    CommandResult result = Unexpected(std::string());
    try {
        auto work = run(shell, command, call);
        result = co_await std::move(work);
    } catch (const std::exception& e) {
        // Nothing may leave a page's promise pending because a task failed on the way.
        result = Unexpected(std::string(e.what()));
    }
    // Called outside the try, so an exception from the command still ends in exactly one answer.
    answer(responder, std::move(result));
}

}  // namespace

std::string command_not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

bool invoke_handler(std::shared_ptr<Shell> shell, std::string_view name, Payload args, Responder& responder) {
    auto command = command_from_name(name);
    // An unknown name returns before anything is moved, so the caller still holds the responder to
    // reject.
    if (!command) return false;
    // Taken before the shell is moved into the task's arguments below.
    auto& runtime = shell->runtime();
    // Detached: nothing awaits the task, so its outcome reaches the page only through the moved
    // responder, and the moved shell pointer keeps the shell alive until it finishes.
    boost::asio::co_spawn(
        runtime,
        command_task(std::move(shell), *command, Call{std::string(name), std::move(args)}, std::move(responder)),
        boost::asio::detached);
    return true;
}

}  // namespace halven::api
