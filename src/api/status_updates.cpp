// start_status_updates and its forwarders: one open stream per successful call, each turning its
// messages into `status_update` events until the stream ends or fails.
#include <memory>
#include <utility>  // Boost 1.74: see platform/base/compiler_workarounds.hpp

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/log.hpp"
#include "platform/base/status_text.hpp"
#include "proto/json/json.hpp"
#include "src/api/commands.hpp"

namespace halven::api {

namespace {

// Emits one event and completes, on the caller's executor, once the shell has handed it over.
awaitable<void> emitted(Shell& shell, std::string_view event, std::string payload) {
    auto initiate = [&shell, event](auto handler, std::string payload) {
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        shell.emit_then(event, std::move(payload),
                        [resume, work] { boost::asio::post(work, [resume] { (*resume)(); }); });
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        std::move(initiate), boost::asio::use_awaitable, std::move(payload));
}

}  // namespace

awaitable<CommandResult> start_status_updates(std::shared_ptr<Shell> shell, std::string connection_id) {
    HALVEN_CO_TRY(client, acquire_listener_client(shell->app_state()));

    auto stream_call = client.StatusUpdates(cli::StatusUpdatesRequest{std::move(connection_id)});
    auto stream = co_await std::move(stream_call);
    if (!stream) {
        log::error(kApiLogTarget, "Failed to start status updates: " + status_text(stream.error()));
        co_return Unexpected(std::string("Failed to start status updates"));
    }
    auto& runtime = shell->runtime();
    // Nothing keeps a handle to the forwarder: it ends with its stream or with the application.
    boost::asio::co_spawn(runtime, forward_status_updates(std::move(shell), std::move(*stream)), boost::asio::detached);
    co_return nullptr;
}

awaitable<void> forward_status_updates(std::shared_ptr<Shell> shell, cli::StatusUpdateStream stream) {
    for (;;) {
        auto next = co_await stream.next();
        if (!next) {
            log::warn(kApiLogTarget, "Error receiving status update: " + status_text(next.error()));
            co_return;
        }
        if (!next->has_value()) co_return;
        // An update whose timestamp has no text is skipped; the next one may well have one.
        auto payload = cli::connection_status_update_to_json(**next);
        // The next message is read only once the pages have run this one: a stream that comes
        // faster than the pages take it is then held back by the channel's flow control instead
        // of piling up in the shell or the web views.
        if (payload) co_await emitted(*shell, "status_update", std::move(*payload));
    }
}

}  // namespace halven::api
