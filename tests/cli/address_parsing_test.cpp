// How halven-cli reads the addresses in a record: "host:port" texts and gateway URLs.
#include <gtest/gtest.h>

#include "cli/tunnel.hpp"

namespace {

// `port` is compared as text, as the parser returns it.
struct AddressCase {
    const char* text;
    const char* host;  // nullptr: refused
    const char* port;
};

// The host and port that `hp` holds are those of `want`, or both refused the text.
void expect_address(const halven::Expected<halven::api_process::HostPort, std::string>& hp, const AddressCase& want) {
    // The streamed host and port are read only when EXPECT_FALSE fails, that is, only when `hp`
    // does hold a value.
    if (!want.host) {
        EXPECT_FALSE(hp) << hp->host << " " << hp->port;
        return;
    }
    ASSERT_TRUE(hp) << hp.error();
    EXPECT_EQ(hp->host, want.host);
    EXPECT_EQ(hp->port, want.port);
}

class CliHostPortSplit : public ::testing::TestWithParam<AddressCase> {};

TEST_P(CliHostPortSplit, TakesHostAndPortApartOrRefuses) {
    expect_address(halven::api_process::split_host_port(GetParam().text), GetParam());
}

// An empty host is allowed; brackets around an IPv6 host are dropped; a bare IPv6 host, a missing
// or non-numeric port, a port above 65535 and a missing colon are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliHostPortSplit,
    ::testing::Values(AddressCase{"db.internal:5432", "db.internal", "5432"}, AddressCase{":2202", "", "2202"},
                      AddressCase{"[::1]:80", "::1", "80"}, AddressCase{"127.0.0.1:65535", "127.0.0.1", "65535"},
                      AddressCase{"db.internal", nullptr, nullptr}, AddressCase{"db:", nullptr, nullptr},
                      AddressCase{"db:65536", nullptr, nullptr}, AddressCase{"db:-1", nullptr, nullptr},
                      AddressCase{"db:80x", nullptr, nullptr}, AddressCase{"::1:80", nullptr, nullptr},
                      AddressCase{"[::1]80", nullptr, nullptr}, AddressCase{"", nullptr, nullptr}));

class CliGatewayUrl : public ::testing::TestWithParam<AddressCase> {};

TEST_P(CliGatewayUrl, GivesTheHttpGatewayToConnectToOrRefuses) {
    expect_address(halven::api_process::parse_gateway_url(GetParam().text), GetParam());
}

// The scheme matches in either case, a missing port means 80, and path, query and fragment are
// dropped; https and other schemes, user information, a missing scheme or host and a port above
// 65535 are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliGatewayUrl,
    ::testing::Values(AddressCase{"http://gw.example", "gw.example", "80"},
                      AddressCase{"HTTP://gw.example:8080/base?x#y", "gw.example", "8080"},
                      AddressCase{"http://[::1]:81/", "::1", "81"}, AddressCase{"http://[::1]", "::1", "80"},
                      AddressCase{"https://gw.example", nullptr, nullptr},
                      AddressCase{"http://user:pw@gw.example", nullptr, nullptr},
                      AddressCase{"ftp://gw.example", nullptr, nullptr}, AddressCase{"gw.example:80", nullptr, nullptr},
                      AddressCase{"http://", nullptr, nullptr}, AddressCase{"http://gw:99999", nullptr, nullptr}));

}  // namespace
