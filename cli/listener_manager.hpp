#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cli/name_lookups.hpp"
#include "cli/own_listeners.hpp"
#include "cli/status_hub.hpp"
#include "halven_cli.pb.h"

namespace halven::api_process {

// The local listeners of the records: one per record at most. Each accepted TCP connection is
// carried to the record's remote address, directly or through an HTTP CONNECT to its gateway,
// and every step is published on the StatusHub. Each listener's address is on `own` while it
// runs, and no connection is carried to an address on it.
class ListenerManager {
public:
    ListenerManager(StatusHub& hub, OwnListeners& own);
    ~ListenerManager();  // stops every listener
    ListenerManager(const ListenerManager&) = delete;
    ListenerManager& operator=(const ListenerManager&) = delete;

    // Starts the record's listener unless it already runs; the answer is its status.
    halven::cli::ListenerStatus start(const halven::cli::Record& record);
    // The record was saved: a running listener whose settings for carrying changed is stopped
    // and started again with the saved ones, on the address it had unless the record names
    // another. A stopped listener stays stopped.
    void refresh(const halven::cli::Record& record);
    // Stops the listener and closes its connections; the answer is its status afterwards.
    halven::cli::ListenerStatus stop(const std::string& id);
    halven::cli::ListenerStatus status(const std::string& id);
    // Stops the listener and forgets its last error (the record is gone).
    void forget(const std::string& id);

    class Active;
    struct ErrorSlot;

private:
    struct Entry {
        std::unique_ptr<Active> active;
        std::shared_ptr<ErrorSlot> error;
    };
    halven::cli::ListenerStatus status_locked(Entry& entry);
    halven::cli::ListenerStatus start_controlled(const halven::cli::Record& record, const std::string& former_addr);
    halven::cli::ListenerStatus stop_controlled(const std::string& id);

    StatusHub& hub_;
    OwnListeners& own_;
    NameLookups lookups_;
    // Held through every start, stop and restart, so that two of them on one record cannot
    // interleave (a restart's start would otherwise undo a stop that came in between).
    std::mutex control_;
    std::mutex mutex_;  // guards entries_
    std::map<std::string, Entry> entries_;
};

}  // namespace halven::api_process
