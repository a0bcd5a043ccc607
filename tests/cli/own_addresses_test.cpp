// Which addresses belong to halven-cli itself: the loopback check of the gRPC port's address, and
// the listening sockets that no tunnel may be carried back to.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/grpc_port.hpp"
#include "cli/own_listeners.hpp"

namespace halven::api_process {
namespace {
using ::testing::HasSubstr;

// "1.2.3.4:80" or "[::1]:80" as an address.
Endpoint at(const std::string& text) {
    Endpoint e;
    std::string host = text.substr(0, text.rfind(':'));
    uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
    if (host.front() == '[') {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr), 1) << text;
        e.len = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&e.addr);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, host.c_str(), &in->sin_addr), 1) << text;
        e.len = sizeof *in;
    }
    return e;
}

struct Resolution {
    const char* name;
    std::vector<const char*> addresses;
    const char* refusal;  // nullptr: taken
};

class GrpcPortLoopbackCheck : public ::testing::TestWithParam<Resolution> {};

TEST_P(GrpcPortLoopbackCheck, TakesAHostOnlyWhenEveryAddressIsLoopback) {
    std::vector<Endpoint> resolved;
    for (const char* a : GetParam().addresses) resolved.push_back(at(a));
    halven::Expected<void, std::string> checked = require_loopback("127.name.test", resolved);
    if (!GetParam().refusal) {
        EXPECT_TRUE(checked) << checked.error();
        return;
    }
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error(), HasSubstr(GetParam().refusal));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrpcPortLoopbackCheck,
    ::testing::Values(Resolution{"Ipv4Loopback", {"127.0.0.1:1"}, nullptr},
                      Resolution{"AnyAddressOfTheLoopbackNetwork", {"127.200.3.4:1", "127.0.0.1:1"}, nullptr},
                      Resolution{"Ipv6Loopback", {"[::1]:1"}, nullptr},
                      Resolution{"Ipv4LoopbackMappedIntoIpv6", {"[::ffff:127.0.0.1]:1"}, nullptr},
                      Resolution{"EveryAddress", {"0.0.0.0:1"}, "127.name.test resolves to 0.0.0.0, which is not"},
                      Resolution{"EveryIpv6Address", {"[::]:1"}, "resolves to ::, which is not"},
                      Resolution{
                          "ANetworkAddressAfterLoopback", {"127.0.0.1:1", "192.0.2.2:1"}, "resolves to 192.0.2.2"},
                      Resolution{"ANetworkAddressMappedIntoIpv6", {"[::ffff:192.0.2.2]:1"}, "::ffff:192.0.2.2"},
                      Resolution{"NoAddress", {}, "resolves to no address"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Reach {
    const char* name;
    std::vector<const char*> own;
    const char* target;
    const char* reached;  // the listener named, nullptr: none
};

class OwnListenersReach : public ::testing::TestWithParam<Reach> {};

TEST_P(OwnListenersReach, TellsWhichListeningSocketATargetWouldReach) {
    OwnListeners own;
    std::vector<OwnListeners::Entry> entries;
    for (const char* a : GetParam().own) entries.push_back(own.add(at(a)));
    std::optional<std::string> reached = own.reached_by(at(GetParam().target));
    if (!GetParam().reached) {
        EXPECT_FALSE(reached) << *reached;
    } else {
        EXPECT_EQ(reached, GetParam().reached);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnListenersReach,
    ::testing::Values(
        Reach{"TheSameAddress", {"127.0.0.1:2202"}, "127.0.0.1:2202", "127.0.0.1:2202"},
        Reach{"AnotherPort", {"127.0.0.1:2202"}, "127.0.0.1:2203", nullptr},
        Reach{"AnotherLoopbackAddress", {"127.0.0.1:2202"}, "127.0.0.2:2202", nullptr},
        Reach{"TheUnspecifiedAddress", {"127.0.0.1:2202"}, "0.0.0.0:2202", "127.0.0.1:2202"},
        Reach{"MappedIntoIpv6", {"127.0.0.1:2202"}, "[::ffff:127.0.0.1]:2202", "127.0.0.1:2202"},
        Reach{"Ipv6Loopback", {"[::1]:2202"}, "[::1]:2202", "[::1]:2202"},
        Reach{"Ipv6LoopbackIsNotIpv4", {"127.0.0.1:2202"}, "[::1]:2202", nullptr},
        Reach{"EveryIpv4AddressThroughLoopback", {"0.0.0.0:2202"}, "127.0.0.5:2202", "0.0.0.0:2202"},
        Reach{"EveryIpv6AddressTakesIpv4Too", {"[::]:2202"}, "127.0.0.1:2202", "[::]:2202"},
        Reach{"EveryAddressDoesNotReachAnotherMachine", {"0.0.0.0:2202"}, "240.0.0.1:2202", nullptr},
        Reach{"OneOfSeveral", {"127.0.0.1:1", "127.0.0.1:2202", "[::1]:3"}, "127.0.0.1:2202", "127.0.0.1:2202"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnListenersReach, AnAddressLeavesTheListWithItsEntry) {
    OwnListeners own;
    {
        OwnListeners::Entry entry = own.add(at("127.0.0.1:2202"));
        OwnListeners::Entry moved = std::move(entry);
        EXPECT_TRUE(own.reached_by(at("127.0.0.1:2202")));
    }
    EXPECT_FALSE(own.reached_by(at("127.0.0.1:2202")));
}

}  // namespace
}  // namespace halven::api_process
