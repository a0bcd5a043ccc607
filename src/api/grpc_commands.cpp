// list, delete, upsert, get_tags, update, get_status and fetch_routes: one unary call each.
#include <utility>

#include "platform/base/status_text.hpp"
#include "proto/json/json.hpp"
#include "src/api/commands.hpp"
#include "src/api/reply_text.hpp"

namespace halven::api {
namespace {

// Every command here maps a failed call's Status through this, so the page always sees the same
// prefix before the status text.
std::string call_failed(const Status& status) { return "gRPC call failed: " + status_text(status); }

// The JSON builder's error string passes through unchanged as the command's error, and a built
// value becomes the command's result.
CommandResult from_json_result(cli::JsonResult<nlohmann::json> written) {
    HALVEN_TRY(value, std::move(written));
    return value;
}

}  // namespace

awaitable<CommandResult> list_records(const AppState& state, cli::Selector selector) {
    // HALVEN_CO_TRY ends the command before any call is made when no config client can be
    // acquired; each command acquires a client afresh.
    HALVEN_CO_TRY(client, acquire_config_client(state));
    auto reply_call = client.List(std::move(selector));
    // The call object is made first and awaited only here; its Status error is turned into text by
    // call_failed.
    HALVEN_CO_TRY_MAP(reply, co_await std::move(reply_call), call_failed);
    // nullopt means a string is not UTF-8, and the code then falls through to records_to_json,
    // which reports that failure in its own words; an error inside the Expected (a timestamp
    // without text) becomes the command's error.
    if (auto text = records_reply_text(reply)) {
        if (!*text) co_return Unexpected(std::move(*text).error());
        co_return ReplyText{std::move(**text)};
    }
    co_return from_json_result(cli::records_to_json(reply));
}

awaitable<CommandResult> delete_records(const AppState& state, cli::Selector selector) {
    HALVEN_CO_TRY(client, acquire_config_client(state));
    auto reply_call = client.Delete(std::move(selector));
    HALVEN_CO_TRY_MAP(reply, co_await std::move(reply_call), call_failed);
    // Nothing from the delete reply is passed on; a successful call always answers with an empty
    // object.
    co_return nlohmann::json::object();
}

awaitable<CommandResult> upsert_record(const AppState& state, cli::Record record) {
    HALVEN_CO_TRY(client, acquire_config_client(state));
    auto reply_call = client.Upsert(std::move(record));
    HALVEN_CO_TRY_MAP(reply, co_await std::move(reply_call), call_failed);
    co_return from_json_result(cli::record_to_json(reply));
}

awaitable<CommandResult> get_tags(const AppState& state) {
    HALVEN_CO_TRY(client, acquire_config_client(state));
    auto reply_call = client.GetTags();
    HALVEN_CO_TRY_MAP(reply, co_await std::move(reply_call), call_failed);
    co_return cli::get_tags_response_to_json(reply);
}

awaitable<CommandResult> update_listeners(const AppState& state, cli::ListenerUpdateRequest request) {
    // Update and get_status go through the listener client, while the other commands here use the
    // config client.
    HALVEN_CO_TRY(client, acquire_listener_client(state));
    auto reply_call = client.Update(std::move(request));
    HALVEN_CO_TRY_MAP(reply, co_await std::move(reply_call), call_failed);
    co_return cli::listener_status_response_to_json(std::move(reply));
}

awaitable<CommandResult> get_status(const AppState& state, cli::Selector selector) {
    HALVEN_CO_TRY(client, acquire_listener_client(state));
    auto reply_call = client.GetStatus(std::move(selector));
    HALVEN_CO_TRY_MAP(reply, co_await std::move(reply_call), call_failed);
    co_return cli::listener_status_response_to_json(std::move(reply));
}

awaitable<CommandResult> fetch_routes(const AppState& state, cli::FetchRoutesRequest request) {
    HALVEN_CO_TRY(client, acquire_config_client(state));
    auto reply_call = client.FetchRoutes(std::move(request));
    HALVEN_CO_TRY_MAP(reply, co_await std::move(reply_call), call_failed);
    co_return cli::fetch_routes_response_to_json(reply);
}

}  // namespace halven::api
