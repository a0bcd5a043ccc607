#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "cli/tunnel.hpp"

namespace halven::api_process {

// An address and port as a connection sees them: IPv4 whether written as such or mapped into
// IPv6 (::ffff:127.0.0.1), since both reach the same sockets.
struct Place {
    int family = AF_UNSPEC;                // AF_INET, AF_INET6, or AF_UNSPEC for neither
    std::array<unsigned char, 16> addr{};  // network order; the first 4 bytes for IPv4
    uint16_t port = 0;                     // host order

    bool unspecified() const {
        return std::all_of(addr.begin(), addr.end(), [](unsigned char b) { return b == 0; });
    }
    bool operator==(const Place&) const = default;
};

Place place_of(const sockaddr* sa);
inline Place place_of(const Endpoint& e) { return place_of(reinterpret_cast<const sockaddr*>(&e.addr)); }

}  // namespace halven::api_process
