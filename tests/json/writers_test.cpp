// Writers of replies and of the status_update payload: keys, nulls, value forms, member order and
// the text that reaches the page.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/json/json.hpp"

namespace halven::cli {
namespace {

using nlohmann::json;

// The keys of the outermost object of a JSON text, in the order in which the text has them.
class TopLevelKeys : public nlohmann::json_sax<json> {
public:
    // Keys at depth 1, in text order with duplicates kept. Parsing into a json value instead would
    // hand them back through its default std::map in sorted order, hiding the order under test.
    std::vector<std::string> keys;

    // Scalar events are accepted and ignored; returning true lets the parse go on.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Objects and arrays both move depth_, so a key is kept only directly inside the outermost
    // container. For {"a":{"b":1}} depth is 1 at "a" and 2 at "b", giving just "a".
    bool start_object(std::size_t) override { return ++depth_, true; }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return ++depth_, true; }
    bool end_array() override { return --depth_, true; }
    bool key(string_t& k) override {
        if (depth_ == 1) keys.push_back(k);
        return true;
    }
    // Returning false stops the parse and makes sax_parse return false, which keys_in_text
    // reports.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Count of objects and arrays currently open; 0 before the text starts.
    int depth_ = 0;
};

// On malformed text the expectation fails with the text shown, and any keys read before the error
// are still returned.
std::vector<std::string> keys_in_text(const std::string& text) {
    TopLevelKeys sax;
    EXPECT_TRUE(json::sax_parse(text, &sax)) << text;
    return sax.keys;
}

// A record with every field present, so that every member of every type is written.
Record full_record() {
    CertificateInfo info;
    // The int64 minimum checks that version is written as an exact integer. A double cannot hold
    // every int64, and the text must read -9223372036854775808.
    info.version = std::numeric_limits<std::int64_t>::min();
    info.serial = "01";
    info.issuer = Name{{"DE"}, {"Org"}, {"Unit"}, {"City"}, {"State"}, {"Street-1"}, {"12345"}, "7", "Issuer-CA"};
    info.subject = Name{};
    // The second field counts nanoseconds, as the status payload test shows: 500000000 becomes
    // .500. Here 0 gives no fraction at all.
    info.not_before = Timestamp{1709287200, 0};
    // 250000 ns is 0.000250 s, so the fraction takes six digits. A seconds value past year 9999
    // gets a leading plus and a five-digit year.
    info.not_after = Timestamp{253402300800, 250000};
    info.key_usage = KeyUsage{true, false, false, false, false, true, true, false, false, true, true};
    info.dns_names = {"gw.example"};
    info.error = "expired";
    Connection conn;
    conn.name = "db";
    conn.remote_addr = "db:5432";
    conn.listen_addr = "127.0.0.1:5432";
    conn.halven_url = "https://gw.example";
    // Bytes are written as a JSON array of numbers, 0 and 255 included, not as encoded text.
    conn.tls_options = CaCert{{0, 255}};
    conn.client_cert = Certificate{{1, 2}, Bytes{3}, info};
    conn.client_cert_from_store = ClientCertFromStore{"Issuer", "Subject"};
    conn.protocol = 1;
    conn.autostart = true;
    // Fields in order: id, tags, conn and source.
    return Record{"r1", {"work"}, conn, "portal-route-9"};
}

// Every writer builds a json whose objects keep members in the default std::map, so dump puts keys
// in ascending byte order. The SAX reader checks that order in the text itself.
TEST(JsonWriters, ReplyTextHasTheMembersOfEveryObjectInAscendingByteOrderOfTheirKeys) {
    auto record = record_to_json(full_record());
    ASSERT_TRUE(record) << record.error();
    const json& conn = (*record)["conn"];
    const json& cert = conn["clientCert"];
    const json& info = cert["info"];

    ListenerStatusResponse listeners;
    listeners.listeners["z"] = ListenerStatus{true, "127.0.0.1:1", "boom"};
    // Copied, not bound by reference: the response json is a temporary that ends with this
    // statement, so a reference into it would dangle.
    const json status = listener_status_response_to_json(listeners)["listeners"]["z"];
    const json route = portal_route_to_json(PortalRoute{"1", "n", "tcp", "tcp+https://x", "d", "c", "l"});

    struct Case {
        const char* type;
        std::string text;
        std::vector<std::string> order;
    };
    // Each expected list is the byte order of its keys. The snake_case keys of ListenerStatus sort
    // by the same rule.
    const Case cases[] = {
        {"Record", record->dump(), {"conn", "id", "source", "tags"}},
        {"Connection",
         conn.dump(),
         {"autostart", "clientCert", "clientCertFromStore", "halvenUrl", "listenAddr", "name", "protocol", "remoteAddr",
          "tlsOptions"}},
        {"Certificate", cert.dump(), {"cert", "info", "key"}},
        {"CertificateInfo",
         info.dump(),
         {"dnsNames",
          "emailAddresses",
          "error",
          "excludedDnsDomains",
          "excludedEmailAddresses",
          "excludedIpRanges",
          "excludedUriDomains",
          "ipAddresses",
          "issuer",
          "keyUsage",
          "notAfter",
          "notBefore",
          "permittedDnsDomains",
          "permittedDnsDomainsCritical",
          "permittedEmailAddresses",
          "permittedIpRanges",
          "permittedUriDomains",
          "serial",
          "subject",
          "uris",
          "version"}},
        {"Name",
         info["issuer"].dump(),
         {"commonName", "country", "locality", "organization", "organizationalUnit", "postalCode", "province",
          "serialNumber", "streetAddress"}},
        {"KeyUsage",
         info["keyUsage"].dump(),
         {"certSign", "clientAuth", "contentCommitment", "crlSign", "dataEncipherment", "decipherOnly",
          "digitalSignature", "encipherOnly", "keyAgreement", "keyEncipherment", "serverAuth"}},
        {"ClientCertFromStore", conn["clientCertFromStore"].dump(), {"issuerFilter", "subjectFilter"}},
        {"ListenerStatus", status.dump(), {"last_error", "listen_addr", "listening"}},
        {"PortalRoute", route.dump(), {"connectCommand", "description", "from", "id", "logoUrl", "name", "type"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(keys_in_text(c.text), c.order);
        // dump with no indent writes compact text. This check holds only while no fixture string
        // contains a space or newline, so values added to full_record or to these cases must avoid
        // both.
        EXPECT_EQ(c.text.find_first_of(" \n"), std::string::npos) << c.text;
    }
}

TEST(JsonWriters, WriteEveryFieldOfAFullRecordWithItsValueForm) {
    auto record = record_to_json(full_record());
    ASSERT_TRUE(record) << record.error();
    const json& conn = (*record)["conn"];
    // The chosen TLS option becomes a one-member object named by its kind.
    EXPECT_EQ(conn["tlsOptions"].dump(), R"({"caCert":[0,255]})");
    EXPECT_EQ(conn["protocol"].dump(), "1");
    EXPECT_EQ(conn["autostart"].dump(), "true");
    EXPECT_EQ(conn["clientCert"]["cert"].dump(), "[1,2]");
    EXPECT_EQ(conn["clientCert"]["key"].dump(), "[3]");
    const json& info = conn["clientCert"]["info"];
    EXPECT_EQ(info["version"].dump(), "-9223372036854775808");
    // Compared with a json string rather than dump text, so no quotes appear in the expected
    // value.
    EXPECT_EQ(info["notBefore"], "2024-03-01T10:00:00Z");
    EXPECT_EQ(info["notAfter"], "+10000-01-01T00:00:00.000250Z");
    // A default Name still writes all nine members, with lists as [] and the two plain strings as
    // "".
    EXPECT_EQ(info["subject"].dump(),
              R"({"commonName":"","country":[],"locality":[],"organization":[],"organizationalUnit":[],)"
              R"("postalCode":[],"province":[],"serialNumber":"","streetAddress":[]})");
    EXPECT_EQ(info["keyUsage"].dump(),
              R"({"certSign":true,"clientAuth":true,"contentCommitment":false,"crlSign":true,)"
              R"("dataEncipherment":false,"decipherOnly":false,"digitalSignature":true,)"
              R"("encipherOnly":false,"keyAgreement":false,"keyEncipherment":false,"serverAuth":true})");
    EXPECT_EQ(info["emailAddresses"].dump(), "[]");
    // Fields left unset in full_record keep their defaults here, an empty list and false, not
    // null.
    EXPECT_EQ(info["permittedDnsDomainsCritical"].dump(), "false");
    EXPECT_EQ(info["error"], "expired");
}

// Optional members holding nothing become null, while present values that are empty, false or zero
// are written as they are. For example, CaCert{} gives {"caCert":[]}, not null.
TEST(JsonWriters, WriteAbsentValuesAsNullAndKeepPresentEmptyOnes) {
    struct Case {
        const char* what;
        std::string got;
        const char* expected;
    };
    // Returns the member's dump, or the writer's error text, so a failure shows up in the
    // comparison.
    const auto conn_member = [](const Connection& conn, const char* key) {
        auto object = connection_to_json(conn);
        return object ? (*object)[key].dump() : object.error();
    };
    // A default Connection writes every member as null except remoteAddr, which comes out as an
    // empty string.
    Connection plain;
    Connection chosen_false;
    chosen_false.tls_options = DisableTlsVerification{false};
    Connection chosen_empty;
    chosen_empty.tls_options = CaCert{};
    Connection enum_values;
    enum_values.protocol = 2;
    Connection outside = enum_values;
    // Protocol values pass through as plain integers: 9 and -1 come out unchanged.
    outside.protocol = 9;
    Connection negative = enum_values;
    negative.protocol = -1;
    Connection autostart_false;
    autostart_false.autostart = false;

    auto cert_member = [](const Certificate& cert, const char* key) {
        auto object = certificate_to_json(cert);
        return object ? (*object)[key].dump() : object.error();
    };
    const Case cases[] = {
        {"record without anything", record_to_json(Record{})->dump(),
         R"({"conn":null,"id":null,"source":null,"tags":[]})"},
        {"connection with nothing set", connection_to_json(plain)->dump(),
         R"({"autostart":null,"clientCert":null,"clientCertFromStore":null,"halvenUrl":null,)"
         R"("listenAddr":null,"name":null,"protocol":null,"remoteAddr":"","tlsOptions":null})"},
        {"disable verification chosen as false", conn_member(chosen_false, "tlsOptions"),
         R"({"disableTlsVerification":false})"},
        {"CA chosen without bytes", conn_member(chosen_empty, "tlsOptions"), R"({"caCert":[]})"},
        {"protocol 2", conn_member(enum_values, "protocol"), "2"},
        {"protocol 9", conn_member(outside, "protocol"), "9"},
        {"protocol -1", conn_member(negative, "protocol"), "-1"},
        {"autostart false", conn_member(autostart_false, "autostart"), "false"},
        {"key present but empty", cert_member(Certificate{{}, Bytes{}, std::nullopt}, "key"), "[]"},
        {"key absent", cert_member(Certificate{}, "key"), "null"},
        {"certificate without info", cert_member(Certificate{}, "info"), "null"},
        {"info without names, times or usage", certificate_info_to_json(CertificateInfo{})->dump(),
         R"({"dnsNames":[],"emailAddresses":[],"error":null,"excludedDnsDomains":[],)"
         R"("excludedEmailAddresses":[],"excludedIpRanges":[],"excludedUriDomains":[],"ipAddresses":[],)"
         R"("issuer":null,"keyUsage":null,"notAfter":null,"notBefore":null,"permittedDnsDomains":[],)"
         R"("permittedDnsDomainsCritical":false,"permittedEmailAddresses":[],"permittedIpRanges":[],)"
         R"("permittedUriDomains":[],"serial":"","subject":null,"uris":[],"version":0})"},
        {"store filters absent", client_cert_from_store_to_json(ClientCertFromStore{}).dump(),
         R"({"issuerFilter":null,"subjectFilter":null})"},
        {"route without connect command",
         portal_route_to_json(PortalRoute{"7", "Web", "tcp", "tcp+https://web:443", "", std::nullopt, ""}).dump(),
         R"({"connectCommand":null,"description":"","from":"tcp+https://web:443","id":"7","logoUrl":"",)"
         R"("name":"Web","type":"tcp"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
}

// Listener ids are object keys and follow std::map byte order: "B" (0x42) precedes "a" (0x61) and
// "b". Members of each listener are snake_case, unlike the camelCase of the other writers.
TEST(JsonWriters, WriteListenersKeyedByIdInByteOrderWithSnakeCaseMembers) {
    // An empty map still writes the listeners member, as {}.
    EXPECT_EQ(listener_status_response_to_json(ListenerStatusResponse{}).dump(), R"({"listeners":{}})");

    ListenerStatusResponse response;
    response.listeners["b"] = ListenerStatus{};
    response.listeners["a"] = ListenerStatus{true, "127.0.0.1:8080", "refused"};
    response.listeners["B"] = ListenerStatus{false, "", std::nullopt};
    EXPECT_EQ(listener_status_response_to_json(response).dump(),
              R"({"listeners":{"B":{"last_error":null,"listen_addr":"","listening":false},)"
              R"("a":{"last_error":"refused","listen_addr":"127.0.0.1:8080","listening":true},)"
              R"("b":{"last_error":null,"listen_addr":null,"listening":false}}})");
}

// Arrays keep the order and duplicates of their input. Records "2" then "1", and tags z, a, z, are
// neither sorted nor merged.
TEST(JsonWriters, WriteWholeRepliesAsArraysInTheReplysOrder) {
    auto list = records_to_json(
        Records{{Record{"2", {}, std::nullopt, std::nullopt}, Record{"1", {"t"}, std::nullopt, std::nullopt}}});
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->dump(),
              R"([{"conn":null,"id":"2","source":null,"tags":[]},{"conn":null,"id":"1","source":null,"tags":["t"]}])");
    // An empty list is written as [], not null.
    EXPECT_EQ(records_to_json(Records{})->dump(), "[]");
    EXPECT_EQ(get_tags_response_to_json(GetTagsResponse{{"z", "a", "z"}}).dump(), R"(["z","a","z"])");
    EXPECT_EQ(fetch_routes_response_to_json(FetchRoutesResponse{}).dump(), "[]");
    PortalRoute b;
    b.id = "b";
    PortalRoute a;
    a.id = "a";
    EXPECT_EQ(fetch_routes_response_to_json(FetchRoutesResponse{{b, a}}).dump(),
              R"([{"connectCommand":null,"description":"","from":"","id":"b","logoUrl":"","name":"","type":""},)"
              R"({"connectCommand":null,"description":"","from":"","id":"a","logoUrl":"","name":"","type":""}])");
}

// A quote, a backslash, the five short escapes, other controls, DEL and non-ASCII text.
const std::string kTrickyText = std::string("q\"b\\n\nb\bf\ft\tr\r") + '\x01' + '\x1f' + "\x7f" + "é😀";
const std::string kTrickyJson = R"("q\"b\\n\nb\bf\ft\tr\r\u0001\u001f)"
                                "\x7f"
                                R"(é😀")";

// The status payload comes back as a string, not a json value, so both writers are compared byte
// for byte against the same escape text.
TEST(JsonWriters, EscapeStringsTheSameWayInReplyTextAndInTheStatusPayload) {
    Record record;
    record.id = kTrickyText;
    auto reply = record_to_json(record);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"].dump(), kTrickyJson);

    ConnectionStatusUpdate update;
    update.id = kTrickyText;
    auto payload = connection_status_update_to_json(update);
    ASSERT_TRUE(payload) << payload.error();
    // Unset optional members of the payload are null, and the unset status is 0.
    EXPECT_EQ(*payload,
              R"({"id":)" + kTrickyJson + R"(,"peerAddr":null,"status":0,"lastError":null,"authUrl":null,"ts":null})");
    // What the page parses back is the text that was sent.
    EXPECT_EQ(json::parse(*payload)["id"], kTrickyText);
}

// The payload's members keep a fixed, unsorted order: id, peerAddr, status, lastError, authUrl,
// ts. It is therefore compared as whole text.
TEST(JsonWriters, WriteTheStatusPayloadInItsFixedMemberOrder) {
    struct Case {
        ConnectionStatusUpdate update;
        const char* text;
    };
    // Cases: a full update with 500000000 ns written as .500, then an empty id with a negative
    // status and no options. Last come present-but-empty strings with the int32 minimum and a zero
    // Timestamp, written as the epoch with no fraction.
    const Case cases[] = {
        {ConnectionStatusUpdate{"c1", "10.0.0.1:443", 3, "oops", "https://auth", Timestamp{1709287200, 500000000}},
         R"({"id":"c1","peerAddr":"10.0.0.1:443","status":3,"lastError":"oops","authUrl":"https://auth",)"
         R"("ts":"2024-03-01T10:00:00.500Z"})"},
        {ConnectionStatusUpdate{"", std::nullopt, -7, std::nullopt, std::nullopt, std::nullopt},
         R"({"id":"","peerAddr":null,"status":-7,"lastError":null,"authUrl":null,"ts":null})"},
        {ConnectionStatusUpdate{"x", "", std::numeric_limits<std::int32_t>::min(), "", "", Timestamp{}},
         R"({"id":"x","peerAddr":"","status":-2147483648,"lastError":"","authUrl":"","ts":"1970-01-01T00:00:00Z"})"},
    };
    for (const auto& c : cases) {
        auto payload = connection_status_update_to_json(c.update);
        ASSERT_TRUE(payload) << payload.error();
        EXPECT_EQ(*payload, c.text);
    }
}

// A seconds value of the int64 maximum has no datetime text, so each writer fails with the same
// message instead of writing a value.
TEST(JsonWriters, FailWithTheDatetimeTextWhenATimestampHasNoText) {
    const Timestamp far{std::numeric_limits<std::int64_t>::max(), 0};

    Record record = full_record();
    record.conn->client_cert->info->not_after = far;
    auto reply = record_to_json(record);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "invalid or out-of-range datetime");

    // One bad record fails the whole list, even when it follows a record that writes fine.
    auto list = records_to_json(Records{{Record{}, record}});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "invalid or out-of-range datetime");

    ConnectionStatusUpdate update;
    update.ts = far;
    auto payload = connection_status_update_to_json(update);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error(), "invalid or out-of-range datetime");
}

}  // namespace
}  // namespace halven::cli
