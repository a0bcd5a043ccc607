#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cli/tunnel.hpp"

namespace halven::api_process {

// Whether `address` is a loopback address (127.0.0.0/8 or ::1, also written as IPv4 mapped into
// IPv6): one that only this machine can reach.
bool is_loopback_address(const Endpoint& address);

// The addresses that this process listens on: the gRPC port and every running listener. A tunnel
// to one of them would come back to this process, which would open another for it, and another,
// until the descriptors ran out; such a tunnel is refused instead.
class OwnListeners {
public:
    // Keeps one address on the list for as long as it lives.
    class Entry {
    public:
        Entry() = default;
        ~Entry();
        Entry(Entry&& other) noexcept;
        Entry& operator=(Entry&& other) noexcept;

    private:
        friend class OwnListeners;
        Entry(OwnListeners* list, uint64_t id) : list_(list), id_(id) {}
        OwnListeners* list_ = nullptr;
        uint64_t id_ = 0;
    };

    [[nodiscard]] Entry add(const Endpoint& address);

    // The listening address that a connection to `target` would reach, when it is one of these.
    // A listener on every address (0.0.0.0 or ::) is reached through any address of this machine.
    std::optional<std::string> reached_by(const Endpoint& target) const;

private:
    void remove(uint64_t id);

    mutable std::mutex mutex_;
    std::map<uint64_t, Endpoint> addresses_;
    uint64_t next_ = 1;
};

}  // namespace halven::api_process
