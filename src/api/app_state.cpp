/*
 * Gives commands a copy of one backend client or the ready flag, read under AppState's read lock,
 * which is released before the caller uses the copy.
 */
#include "src/api/app_state.hpp"

namespace halven::api {
namespace {

template <class Client>
Expected<Client, std::string> copy_client(const AppState& state, std::optional<Client> BackendClients::*member) {
    HALVEN_TRY(copied, state.read([&](const BackendClients& clients) { return clients.*member; }));
    // A client not yet set gives kNoClient; a failed read already returned its own error above.
    if (!copied.has_value()) return Unexpected(std::string(kNoClient));
    return std::move(*copied);
}

}  // namespace

Expected<cli::ConfigClient, std::string> acquire_config_client(const AppState& state) {
    return copy_client(state, &BackendClients::config_client);
}

Expected<cli::ListenerClient, std::string> acquire_listener_client(const AppState& state) {
    return copy_client(state, &BackendClients::listener_client);
}

bool backend_ready(const AppState& state) {
    auto ready = state.read([](const BackendClients& clients) { return clients.ready; });
    return ready.has_value() && *ready;
}

}  // namespace halven::api
