// The one piece of shared mutable state of the application core: the two service clients of the
// API process and the ready flag, behind a readers-writer lock with a poisoned mark.
//
// The connection task writes it once, in one locked step, from (absent, absent, false) to
// (present, present, true); every command and wait_for_backend read it. Readers copy the client
// they need and let go of the lock before they call the API process.
#pragma once

#include <optional>
#include <string>

#include "platform/base/expected.hpp"
#include "proto/clients/clients.hpp"
#include "src/api/rw_lock.hpp"

namespace halven::api {

inline constexpr const char* kNoClient = "Could not acquire client";

struct BackendClients {
    std::optional<cli::ConfigClient> config_client;
    std::optional<cli::ListenerClient> listener_client;
    bool ready = false;  // true exactly when both clients are present
};

class AppState : public RwLock<BackendClients> {
public:
    using RwLock::RwLock;
};

// A copy of the client a command needs, taken under the read lock; kPoisonedLock or kNoClient
// otherwise.
Expected<cli::ConfigClient, std::string> acquire_config_client(const AppState& state);
Expected<cli::ListenerClient, std::string> acquire_listener_client(const AppState& state);

// Whether the backend is ready; a poisoned lock counts as not ready.
bool backend_ready(const AppState& state);

}  // namespace halven::api
