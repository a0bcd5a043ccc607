// The `list` reply text must be exactly what dumping records_to_json gives.
#include "src/api/reply_text.hpp"

#include <gtest/gtest.h>

#include "proto/json/json.hpp"

namespace halven::api {
namespace {

using namespace cli;

// A Name with every field set, whose text needs escaping in JSON: a double quote, a backslash and
// a non-ASCII letter.
Name full_name() {
    return Name{{"NL"}, {"Org \"quoted\""}, {"Unit"}, {"Delft"}, {"ZH"}, {"Street 1"}, {"2600"}, "serial\\no", "CN é"};
}

// Sets nearly every optional member of a Record to edge values: a negative version and protocol, a
// negative seconds value with nonzero nanos, an empty subject beside a full issuer, an empty range
// list, control characters in strings, and CA bytes at 0, 127, 128 and 255. This makes any
// escaping or number formatting that differs between the two writers show up.
Record full_record() {
    CertificateInfo info;
    info.version = -3;
    info.serial = "0a:1b";
    info.issuer = full_name();
    info.subject = Name{};
    info.not_before = Timestamp{1700000000, 0};
    info.not_after = Timestamp{-62135596800, 5000};
    info.key_usage = KeyUsage{true, false, true, false, true, false, true, false, true, false, true};
    info.dns_names = {"a.example", "b.example"};
    info.email_addresses = {"x@y"};
    info.ip_addresses = {"10.0.0.1"};
    info.uris = {"spiffe://x"};
    info.permitted_dns_domains_critical = true;
    info.permitted_dns_domains = {"p"};
    info.excluded_dns_domains = {"e"};
    info.permitted_ip_ranges = {"10.0.0.0/8"};
    info.excluded_ip_ranges = {};
    info.permitted_email_addresses = {"pe"};
    info.excluded_email_addresses = {"ee"};
    info.permitted_uri_domains = {"pu"};
    info.excluded_uri_domains = {"eu"};
    info.error = "bad\tcert\x01";
    Connection conn;
    conn.name = "line\nbreak";
    conn.remote_addr = "tcp+https://gw/route";
    conn.listen_addr = "127.0.0.1:1";
    conn.halven_url = "https://gw";
    conn.tls_options = CaCert{{0, 1, 127, 128, 255}};
    conn.client_cert = Certificate{{1, 2, 3}, Bytes{9}, info};
    conn.client_cert_from_store = ClientCertFromStore{"issuer", std::nullopt};
    conn.protocol = -7;
    conn.autostart = false;
    return Record{"id-1", {"t1", "t2"}, conn, "source"};
}

// Dereferences the writer's result without checking it, so callers must pass only records that the
// writer accepts.
std::string dumped(const Records& records) { return records_to_json(records)->dump(); }

TEST(ListReplyText, MatchesTheDumpOfTheJsonWriterForFullPartialAndEmptyRecords) {
    Record full = full_record();
    // Without the existing comment's context, bare also checks that members that are absent are
    // omitted the same way by both paths.
    Record bare;  // nothing but the required members
    // Partial keeps the certificate but drops most of its optional parts and switches the TLS
    // option to its other alternative, so absent and present members sit side by side.
    Record partial = full;
    partial.conn->client_cert->key.reset();
    partial.conn->client_cert->info->issuer.reset();
    partial.conn->client_cert->info->key_usage.reset();
    partial.conn->client_cert->info->not_after.reset();
    partial.conn->client_cert->info->error.reset();
    partial.conn->tls_options = DisableTlsVerification{true};
    partial.conn->autostart.reset();
    partial.conn->protocol.reset();
    partial.conn->client_cert_from_store.reset();
    // No_info keeps the certificate without its info and sets the TLS option variant to its empty
    // state.
    Record no_info = full;
    no_info.conn->client_cert->info.reset();
    no_info.conn->tls_options = std::monostate{};
    // No_cert also drops the id and source, so the record's own optional members are covered too.
    Record no_cert = full;
    no_cert.conn->client_cert.reset();
    no_cert.id.reset();
    no_cert.source.reset();

    // Covers an empty list, a lone bare record, a lone full record, and a mixed array in which
    // records of every shape follow each other.
    const std::vector<Records> cases = {
        Records{},
        Records{{bare}},
        Records{{full}},
        Records{{partial, no_info, no_cert, bare, full}},
    };
    for (const auto& records : cases) {
        // The outer optional says whether this path produced a result at all; the inner expected
        // says whether writing succeeded.
        auto text = records_reply_text(records);
        ASSERT_TRUE(text.has_value());
        ASSERT_TRUE(text->has_value()) << text->error();
        EXPECT_EQ(**text, dumped(records));
    }
}

TEST(ListReplyText, ATimestampWithoutTextFailsWithTheWriterError) {
    Record record = full_record();
    // A seconds value far outside the range that can be written as text, so writing must fail. The
    // valid record before it shows that an earlier success does not hide the failure.
    record.conn->client_cert->info->not_before = Timestamp{999999999999999LL, 0};
    Records records{{full_record(), record}};
    auto text = records_reply_text(records);
    ASSERT_TRUE(text.has_value());
    ASSERT_FALSE(text->has_value());
    // Both paths must fail with the same error text, not merely both fail.
    EXPECT_EQ(text->error(), records_to_json(records).error());
}

TEST(ListReplyText, TextThatIsNotUtf8IsLeftToTheDumpingPath) {
    Record record;
    // A lone 0xFF byte is not valid UTF-8. Here records_reply_text returns no result instead of an
    // error, which leaves the text to the dumping path.
    record.tags = {"\xff"};
    EXPECT_FALSE(records_reply_text(Records{{record}}).has_value());
}

}  // namespace
}  // namespace halven::api
