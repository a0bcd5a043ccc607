#include "cli/own_listeners.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "cli/address_place.hpp"

namespace halven::api_process {

namespace {

bool loopback(const Place& p) {
    if (p.family == AF_INET) return p.addr[0] == 127;
    static const std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return p.family == AF_INET6 && p.addr == kV6Loopback;
}

// Where a connection to `e` goes: a connection to the unspecified address reaches the loopback
// address of its family.
Place target_of(const Endpoint& e) {
    Place p = place_of(e);
    if (p.unspecified()) {
        if (p.family == AF_INET) {
            p.addr[0] = 127;
            p.addr[3] = 1;
        }
        if (p.family == AF_INET6) p.addr[15] = 1;
    }
    return p;
}

// Whether `p` is an address of this machine. Asked only of a target on the port of a listener on
// every address, so the list of interfaces is read only then.
bool on_this_machine(const Place& p) {
    if (loopback(p)) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        Place own = place_of(i->ifa_addr);
        found = own.family == p.family && own.addr == p.addr;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

bool is_loopback_address(const Endpoint& address) { return loopback(place_of(address)); }

OwnListeners::Entry::~Entry() {
    if (list_) list_->remove(id_);
}

OwnListeners::Entry::Entry(Entry&& other) noexcept : list_(other.list_), id_(other.id_) { other.list_ = nullptr; }

OwnListeners::Entry& OwnListeners::Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        if (list_) list_->remove(id_);
        list_ = other.list_;
        id_ = other.id_;
        other.list_ = nullptr;
    }
    return *this;
}

OwnListeners::Entry OwnListeners::add(const Endpoint& address) {
    std::lock_guard lock(mutex_);
    uint64_t id = next_++;
    addresses_[id] = address;
    return Entry(this, id);
}

void OwnListeners::remove(uint64_t id) {
    std::lock_guard lock(mutex_);
    addresses_.erase(id);
}

std::optional<std::string> OwnListeners::reached_by(const Endpoint& target) const {
    Place to = target_of(target);
    std::vector<Endpoint> wildcards;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, address] : addresses_) {
            Place own = place_of(address);
            if (own.port != to.port) continue;
            if (own.unspecified()) {
                wildcards.push_back(address);
                continue;
            }
            if (own == to) return socket_address_text(reinterpret_cast<const sockaddr*>(&address.addr), address.len);
        }
    }
    for (const Endpoint& address : wildcards) {
        Place own = place_of(address);
        // A listener on :: takes IPv4 connections too.
        if ((own.family == to.family || own.family == AF_INET6) && on_this_machine(to))
            return socket_address_text(reinterpret_cast<const sockaddr*>(&address.addr), address.len);
    }
    return std::nullopt;
}

}  // namespace halven::api_process
