/*
 * Turns a socket address into a Place, folding IPv4-mapped IPv6 addresses into plain IPv4 so both
 * forms compare equal; any other family yields AF_UNSPEC with zero address and port.
 */
#include "cli/address_place.hpp"

#include <netinet/in.h>

#include <cstring>

namespace halven::api_process {

Place place_of(const sockaddr* sa) {
    Place p;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        p.family = AF_INET;
        std::memcpy(p.addr.data(), &in->sin_addr, 4);
        p.port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        p.port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            p.family = AF_INET;
            std::memcpy(p.addr.data(), in6->sin6_addr.s6_addr + 12, 4);
        } else {
            p.family = AF_INET6;
            std::memcpy(p.addr.data(), in6->sin6_addr.s6_addr, 16);
        }
    }
    return p;
}

}  // namespace halven::api_process
