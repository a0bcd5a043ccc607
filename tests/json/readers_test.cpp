// Readers of the page's command arguments: accepted shapes, refusal texts and their order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/json/json.hpp"

namespace halven::cli {
namespace {

using nlohmann::json;

// The refusal text of a reader for a value, or "<accepted>".
using RefusalOf = std::string (*)(const json&);

// Instantiated once per reader, so each reader's result (true on success, otherwise carrying its
// error() text) becomes one plain string. That lets every reader fit the same RefusalOf pointer.
template <auto Reader>
std::string refusal(const json& value) {
    auto result = Reader(value);
    return result ? std::string("<accepted>") : result.error();
}

// One expectation: which reader to run, the JSON text it gets, and the exact refusal text or
// "<accepted>".
struct RefusalCase {
    RefusalOf reader;
    std::string input;  // request text as the page sends it
    std::string expected;
};

// Runs every case even after one fails, and SCOPED_TRACE names the failing input. Each input goes
// through nlohmann's parser before any reader sees it, so the parser's rules come first. An object
// keeps one value per key, its keys come out sorted, and numbers outside the 64-bit integer ranges
// arrive as floating point.
void expect_refusals(const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const json value = json::parse(c.input);
        const std::string got = c.reader(value);
        EXPECT_EQ(got, c.expected);
        // A refusal must stay on one line. This matters where a key or string from the request is
        // quoted inside the text, since those may contain newlines of their own.
        EXPECT_EQ(got.find('\n'), std::string::npos);
    }
}

// Each constant names one instantiation of refusal, so cases for different messages can share one
// vector.
constexpr auto kSelector = refusal<selector_from_json>;
constexpr auto kRecord = refusal<record_from_json>;
constexpr auto kExport = refusal<export_request_from_json>;
constexpr auto kUpdate = refusal<listener_update_request_from_json>;
constexpr auto kFetch = refusal<fetch_routes_request_from_json>;
constexpr auto kConnection = refusal<connection_from_json>;
constexpr auto kCertificate = refusal<certificate_from_json>;
constexpr auto kCertificateInfo = refusal<certificate_info_from_json>;
constexpr auto kName = refusal<name_from_json>;
constexpr auto kKeyUsage = refusal<key_usage_from_json>;
constexpr auto kStore = refusal<client_cert_from_store_from_json>;
constexpr auto kTls = refusal<tls_options_from_json>;
constexpr auto kString = refusal<string_from_json>;

// Object members are checked in nlohmann's sorted key order, not in the order of the text. The
// first member whose value fails is reported. Only when none fails is the first missing required
// field named, in declaration order. So {"ids": 5} reports the bad ids rather than the missing
// all, and {} reports all because it comes first in Selector.
TEST(JsonReaders, RefuseMessagesWithTheFirstFailureInKeyOrderThenTheFirstMissingField) {
    // A nested message reports its own text with no path to it. An empty selector inside an export
    // request gives Selector's missing all, and an empty conn gives Connection's missing
    // remoteAddr. Optional members such as id and conn are never named as missing, while required
    // ones such as tags, removeTags, format and serverUrl are.
    expect_refusals({
        {kSelector, R"({"all": true})", "missing field `ids`"},
        {kSelector, R"({})", "missing field `all`"},
        {kSelector, R"({"ids": [], "tags": []})", "missing field `all`"},
        // `all` sorts before `ids`, whatever the order in the text.
        {kSelector, R"({"all": 1, "ids": 2})", "invalid type: integer `1`, expected a boolean"},
        {kSelector, R"({"ids": 2, "all": 1})", "invalid type: integer `1`, expected a boolean"},
        {kSelector, R"({"tags": 1, "ids": 1, "all": true})", "invalid type: integer `1`, expected a sequence"},
        // A wrong member is named before a missing one, even one earlier in the table.
        {kSelector, R"({"ids": 5})", "invalid type: integer `5`, expected a sequence"},
        {kSelector, R"({"all": null, "ids": [], "tags": []})", "invalid type: null, expected a boolean"},
        {kSelector, R"({"all": true, "ids": null, "tags": []})", "invalid type: null, expected a sequence"},
        {kSelector, R"({"all": true, "ids": [], "tags": ["a", 1]})", "invalid type: integer `1`, expected a string"},
        // A member that the message does not have is skipped without looking at its value.
        {kSelector, R"({"all": true, "ids": [], "tags": [], "limit": 5})", "<accepted>"},
        {kSelector, R"({"all": true, "ids": [], "tags": [], "": null, "zz": {"x": [1.5]}})", "<accepted>"},
        // Keys are matched byte for byte: other spellings are skipped.
        {kSelector, R"({"All": true, "ids": [], "tags": []})", "missing field `all`"},
        {kUpdate, R"({"connection_ids": [], "connected": true})", "missing field `connectionIds`"},
        // "connected" sorts before "connectionIds".
        {kUpdate, R"({"connectionIds": 5, "connected": "x"})", "invalid type: string \"x\", expected a boolean"},
        {kUpdate, R"({"connectionIds": []})", "missing field `connected`"},
        {kExport, R"({})", "missing field `removeTags`"},
        {kExport, R"({"removeTags": false})", "missing field `format`"},
        {kExport, R"({"selector": {}, "removeTags": false, "format": 2})", "missing field `all`"},
        {kExport, R"({"removeTags": false, "format": "2"})", "invalid type: string \"2\", expected i32"},
        {kFetch, R"({})", "missing field `serverUrl`"},
        {kFetch, R"({"serverUrl": null})", "invalid type: null, expected a string"},
        {kFetch, R"({"serverUrl": "https://gw", "clientCert": {}})", "missing field `cert`"},
        {kRecord, R"({})", "missing field `tags`"},
        {kRecord, R"({"tags": null})", "invalid type: null, expected a sequence"},
        {kRecord, R"({"tags": ["a", 1]})", "invalid type: integer `1`, expected a string"},
        {kRecord, R"({"tags": [], "id": 5})", "invalid type: integer `5`, expected a string"},
        {kRecord, R"({"tags": [], "conn": {}})", "missing field `remoteAddr`"},
        {kRecord, R"({"tags": [], "conn": {"remote_addr": "host:22"}})", "missing field `remoteAddr`"},
        {kRecord, R"({"tags": [], "conn": 5})", "invalid type: integer `5`, expected struct Connection"},
        {kRecord, R"({"tags": [], "conn": "x"})", "invalid type: string \"x\", expected struct Connection"},
        {kCertificateInfo, R"({})", "missing field `version`"},
        {kCertificate, R"({"cert": "AAEC"})", "invalid type: string \"AAEC\", expected a sequence"},
        {kCertificate, R"({"key": []})", "missing field `cert`"},
        {kName, R"({"country": [], "organization": [], "organizationalUnit": [], "locality": [],
                   "province": [], "streetAddress": [], "postalCode": [], "serialNumber": ""})",
         "missing field `commonName`"},
        {kKeyUsage, R"({"digitalSignature": true})", "missing field `contentCommitment`"},
        {kStore, R"({"issuerFilter": 1})", "invalid type: integer `1`, expected a string"},
    });
}

// A value that is neither object nor array is refused before any field is looked at. The text
// gives the value's own description followed by the message name.
TEST(JsonReaders, RefuseValuesThatAreNeitherObjectNorArray) {
    // Integers keep their sign and strings are shown quoted. string_from_json expects no message,
    // so it names only the kind of an array or object, not its contents.
    expect_refusals({
        {kSelector, "null", "invalid type: null, expected struct Selector"},
        {kRecord, "null", "invalid type: null, expected struct Record"},
        {kExport, "null", "invalid type: null, expected struct ExportRequest"},
        {kUpdate, "null", "invalid type: null, expected struct ListenerUpdateRequest"},
        {kFetch, "null", "invalid type: null, expected struct FetchRoutesRequest"},
        {kSelector, "true", "invalid type: boolean `true`, expected struct Selector"},
        {kSelector, "false", "invalid type: boolean `false`, expected struct Selector"},
        {kSelector, "7", "invalid type: integer `7`, expected struct Selector"},
        {kSelector, "-7", "invalid type: integer `-7`, expected struct Selector"},
        {kSelector, R"("all")", "invalid type: string \"all\", expected struct Selector"},
        {kConnection, "2.5", "invalid type: floating point `2.5`, expected struct Connection"},
        {kCertificate, "1", "invalid type: integer `1`, expected struct Certificate"},
        {kCertificateInfo, "1", "invalid type: integer `1`, expected struct CertificateInfo"},
        {kName, "1", "invalid type: integer `1`, expected struct Name"},
        {kKeyUsage, "1", "invalid type: integer `1`, expected struct KeyUsage"},
        {kStore, "1", "invalid type: integer `1`, expected struct ClientCertFromStore"},
        {kString, "7", "invalid type: integer `7`, expected a string"},
        {kString, "null", "invalid type: null, expected a string"},
        {kString, "[]", "invalid type: sequence, expected a string"},
        {kString, "{}", "invalid type: map, expected a string"},
    });
}

// The array form takes members by position, in declaration order. Elements are read one at a time,
// so a bad element is reported even when the array is also too short or too long. The length is
// judged only after the elements present have all been read. A short array is refused with the
// full count, a long one only with "fewer elements".
TEST(JsonReaders, ReadArrayFormsInDeclarationOrderAndRefuseWrongLengths) {
    // Null fills an optional position. In the Record case "[null, null, null, null]" the id
    // passes, and the refusal is for tags, the first position that needs a sequence.
    expect_refusals({
        {kSelector, "[true, [], []]", "<accepted>"},
        {kSelector, "[true, []]", "invalid length 2, expected struct Selector with 3 elements"},
        {kSelector, "[]", "invalid length 0, expected struct Selector with 3 elements"},
        {kSelector, "[true, [], [], null]", "invalid length 4, expected fewer elements in array"},
        // A failing element is named before the length.
        {kSelector, R"(["yes", [], []])", "invalid type: string \"yes\", expected a boolean"},
        {kSelector, R"(["yes"])", "invalid type: string \"yes\", expected a boolean"},
        {kSelector, "[true, [], [1], 5]", "invalid type: integer `1`, expected a string"},
        {kRecord, "[null, []]", "invalid length 2, expected struct Record with 4 elements"},
        {kRecord, "[null, [], null, null, null]", "invalid length 5, expected fewer elements in array"},
        {kRecord, "[null, null, null, null]", "invalid type: null, expected a sequence"},
        {kConnection, "[null, null]", "invalid length 2, expected struct Connection with 9 elements"},
        {kConnection, "[null, null, null, null, null, null, null, null, null]",
         "invalid type: null, expected a string"},
        {kCertificate, "[[]]", "invalid length 1, expected struct Certificate with 3 elements"},
        {kCertificateInfo, "[1, \"s\"]", "invalid length 2, expected struct CertificateInfo with 21 elements"},
        {kName, "[]", "invalid length 0, expected struct Name with 9 elements"},
        {kKeyUsage, "[true]", "invalid length 1, expected struct KeyUsage with 11 elements"},
        {kStore, "[null, null, null]", "invalid length 3, expected fewer elements in array"},
        {kStore, "[null]", "invalid length 1, expected struct ClientCertFromStore with 2 elements"},
        {kExport, "[null, false]", "invalid length 2, expected struct ExportRequest with 3 elements"},
        {kUpdate, "[[]]", "invalid length 1, expected struct ListenerUpdateRequest with 2 elements"},
        {kFetch, "[\"u\"]", "invalid length 1, expected struct FetchRoutesRequest with 4 elements"},
    });
}

// A number must already be an integer that fits the field's width. Any floating-point form is a
// type error, even 2.0 or -0.0, while an integer out of range is an invalid value. Floats are
// shown in fixed decimal with at least one fractional digit, so 1e3 reads back as 1000.0 and
// 1.5e-7 as 0.00000015.
TEST(JsonReaders, CheckIntegerRangesAndNeverConvertBetweenForms) {
    // Wraps a protocol value in the smallest record that reaches Connection's protocol field.
    const auto protocol = [](const char* value) {
        return std::string(R"({"tags": [], "conn": {"remoteAddr": "h", "protocol": )") + value + "}}";
    };
    // Puts a value in CertificateInfo's version, its first field. An accepted version therefore
    // leads on to the missing serial, the second field.
    const auto version = [](const char* value) { return std::string(R"({"version": )") + value + "}"; };
    // i32 accepts -2147483648 through 2147483647. nlohmann reads non-negative integers up to
    // 18446744073709551615 as unsigned, and negatives down to -9223372036854775808 as signed. So
    // 9223372036854775808 is an out-of-range integer for i64. By contrast, -9223372036854775809
    // and 18446744073709551616 fit neither type and arrive as doubles, which are refused as
    // floating point.
    expect_refusals({
        {kRecord, protocol("2.0"), "invalid type: floating point `2.0`, expected i32"},
        {kRecord, protocol("1e3"), "invalid type: floating point `1000.0`, expected i32"},
        {kRecord, protocol("0.1"), "invalid type: floating point `0.1`, expected i32"},
        {kRecord, protocol("-0.0"), "invalid type: floating point `-0.0`, expected i32"},
        {kRecord, protocol("1.5e-7"), "invalid type: floating point `0.00000015`, expected i32"},
        {kRecord, protocol("123.456"), "invalid type: floating point `123.456`, expected i32"},
        {kRecord, protocol("1e22"), "invalid type: floating point `10000000000000000000000.0`, expected i32"},
        // Integers beyond 64 bits are floating-point numbers.
        {kRecord, protocol("18446744073709551616"),
         "invalid type: floating point `18446744073709552000.0`, expected i32"},
        {kRecord, protocol("\"2\""), "invalid type: string \"2\", expected i32"},
        {kRecord, protocol("true"), "invalid type: boolean `true`, expected i32"},
        {kRecord, protocol("2147483648"), "invalid value: integer `2147483648`, expected i32"},
        {kRecord, protocol("-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
        {kRecord, protocol("18446744073709551615"), "invalid value: integer `18446744073709551615`, expected i32"},
        {kRecord, protocol("2147483647"), "<accepted>"},
        {kRecord, protocol("-2147483648"), "<accepted>"},
        {kCertificateInfo, version("9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {kCertificateInfo, version("-9223372036854775809"),
         "invalid type: floating point `-9223372036854776000.0`, expected i64"},
        {kCertificateInfo, version("9223372036854775807"), "missing field `serial`"},
        {kCertificateInfo, version("-9223372036854775808"), "missing field `serial`"},
        {kCertificate, R"({"cert": [0, 255, 256]})", "invalid value: integer `256`, expected u8"},
        {kCertificate, R"({"cert": [-1]})", "invalid value: integer `-1`, expected u8"},
        {kCertificate, R"({"cert": [1.0]})", "invalid type: floating point `1.0`, expected u8"},
        {kCertificate, R"({"cert": ["1"]})", "invalid type: string \"1\", expected u8"},
        {kCertificate, R"({"cert": [], "key": {}})", "invalid type: map, expected a sequence"},
        {kRecord, R"({"tags": [], "conn": {"remoteAddr": "h", "autostart": "true"}})",
         "invalid type: string \"true\", expected a boolean"},
        {kRecord, R"({"tags": [], "conn": {"remoteAddr": "h", "autostart": 1}})",
         "invalid type: integer `1`, expected a boolean"},
        {kRecord, R"({"tags": [], "conn": {"remoteAddr": 7}})", "invalid type: integer `7`, expected a string"},
    });
}

TEST(JsonReaders, DescribeRefusedStringsWithQuotesBackslashesAndControlsEscaped) {
    // The NUL is appended on its own because building a std::string from a literal would stop at
    // it.
    const json value = std::string("a\"b\\c\nd\te\rf") + '\0' + "\x01\x7f" + "\xc2\x85" + "é😀";
    EXPECT_EQ(describe_json_value(value), "string \"a\\\"b\\\\c\\nd\\te\\rf\\0\\u{1}\\u{7f}\\u{85}é😀\"");
}

// A TLS choice is an object with exactly one key, which names the variant and holds its value. Two
// keys or none are refused by count. A bare variant name is refused because both variants carry a
// value. An unknown name is quoted with escaping and set against the two known ones.
TEST(JsonReaders, ChooseTheTlsVariantOrRefuseTheChoice) {
    // Inside the one-key object, the chosen variant checks the value: caCert needs a byte sequence
    // and disableTlsVerification a boolean. The key "a\nb" shows a newline in an unknown name
    // being escaped so the text stays on one line.
    expect_refusals({
        {kTls, R"({"disableTlsVerification": true, "caCert": []})",
         "invalid value: map, expected map with a single key"},
        {kTls, R"({})", "invalid value: map, expected map with a single key"},
        {kTls, R"("caCert")", "invalid type: unit variant, expected newtype variant"},
        {kTls, R"("disableTlsVerification")", "invalid type: unit variant, expected newtype variant"},
        {kTls, R"("insecure")", "unknown variant `insecure`, expected `disableTlsVerification` or `caCert`"},
        {kTls, R"({"ca_cert": []})", "unknown variant `ca_cert`, expected `disableTlsVerification` or `caCert`"},
        {kTls, R"({"a\nb": 1})", "unknown variant `a\\nb`, expected `disableTlsVerification` or `caCert`"},
        {kTls, R"({"caCert": [1, 256]})", "invalid value: integer `256`, expected u8"},
        {kTls, R"({"caCert": "AAEC"})", "invalid type: string \"AAEC\", expected a sequence"},
        {kTls, R"({"caCert": null})", "invalid type: null, expected a sequence"},
        {kTls, R"({"disableTlsVerification": null})", "invalid type: null, expected a boolean"},
        {kTls, R"({"disableTlsVerification": "true"})", "invalid type: string \"true\", expected a boolean"},
        {kTls, "5", "invalid type: integer `5`, expected string or map"},
        {kTls, "[]", "invalid type: sequence, expected string or map"},
        {kTls, "true", "invalid type: boolean `true`, expected string or map"},
        // The choice as a member of both messages that carry it.
        {kConnection, R"({"remoteAddr": "h", "tlsOptions": 5})", "invalid type: integer `5`, expected string or map"},
        {kFetch, R"({"serverUrl": "u", "tlsOptions": {}})", "invalid value: map, expected map with a single key"},
    });

    // Pairs each accepted input with the variant it must produce. Null stands for no choice at
    // all, the default TlsOptions.
    struct Accepted {
        const char* input;
        TlsOptions expected;
    };
    const Accepted accepted[] = {
        {"null", TlsOptions{}},
        {R"({"disableTlsVerification": false})", DisableTlsVerification{false}},
        {R"({"disableTlsVerification": true})", DisableTlsVerification{true}},
        {R"({"caCert": []})", CaCert{}},
        {R"({"caCert": [0, 1, 255]})", CaCert{{0, 1, 255}}},
    };
    // Each input is read on its own, then again as the tlsOptions member of a Connection and of a
    // FetchRoutesRequest, so all three paths must agree.
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.input);
        auto tls = tls_options_from_json(json::parse(c.input));
        // ASSERT rather than EXPECT, so a refused input stops the test before the result is
        // dereferenced.
        ASSERT_TRUE(tls) << tls.error();
        EXPECT_EQ(*tls, c.expected);

        auto conn = connection_from_json(json{{"remoteAddr", "h"}, {"tlsOptions", json::parse(c.input)}});
        ASSERT_TRUE(conn) << conn.error();
        // connection_from_json yields an optional Connection inside its result, hence the double
        // dereference.
        EXPECT_EQ((*conn)->tls_options, c.expected);
        auto fetch = fetch_routes_request_from_json(json{{"serverUrl", "u"}, {"tlsOptions", json::parse(c.input)}});
        ASSERT_TRUE(fetch) << fetch.error();
        EXPECT_EQ(fetch->tls_options, c.expected);
    }
}

// A missing member and one given as null both leave the optional empty, so both records equal a
// default Record.
TEST(JsonReaders, LeaveOptionalMembersAbsentWhenMissingOrNull) {
    auto missing = record_from_json(json::parse(R"({"tags": []})"));
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, Record{});

    auto nulls = record_from_json(json::parse(R"({"id": null, "tags": [], "conn": null, "source": null})"));
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(*nulls, Record{});

    // Every optional Connection member is null here. Only remoteAddr has to be present, and an
    // empty string is enough for it.
    auto conn = connection_from_json(json::parse(
        R"({"remoteAddr": "", "name": null, "protocol": null, "listenAddr": null, "halvenUrl": null,
            "clientCert": null, "clientCertFromStore": null, "autostart": null, "tlsOptions": null})"));
    ASSERT_TRUE(conn) << conn.error();
    // A present object gives a Connection, unlike the plain null read at the end of this test.
    ASSERT_TRUE(conn->has_value());
    EXPECT_EQ(**conn, Connection{});

    // Present but empty or false differs from absent.
    auto present = connection_from_json(json::parse(
        R"({"remoteAddr": "", "name": "", "protocol": 0, "autostart": false,
            "clientCert": {"cert": [], "key": []}, "clientCertFromStore": {}})"));
    ASSERT_TRUE(present) << present.error();
    Connection expected;
    expected.name = "";
    expected.protocol = 0;
    expected.autostart = false;
    // A key given as an empty array is kept as a present, empty Bytes, distinct from a missing
    // key. The info that was not sent stays absent.
    expected.client_cert = Certificate{{}, Bytes{}, std::nullopt};
    // An empty object still gives a ClientCertFromStore, with both of its filters absent.
    expected.client_cert_from_store = ClientCertFromStore{};
    EXPECT_EQ(**present, expected);

    // A null selector leaves the request's selector absent, and format is taken as given.
    auto without_selector =
        export_request_from_json(json::parse(R"({"selector": null, "removeTags": true, "format": 7})"));
    ASSERT_TRUE(without_selector) << without_selector.error();
    EXPECT_EQ(*without_selector, (ExportRequest{std::nullopt, true, 7}));
    // An array-form selector with all false and two empty lists is present and equals a default
    // Selector. A negative format such as -1 is accepted.
    auto with_empty =
        export_request_from_json(json::parse(R"({"selector": [false, [], []], "removeTags": false, "format": -1})"));
    ASSERT_TRUE(with_empty) << with_empty.error();
    EXPECT_EQ(*with_empty, (ExportRequest{Selector{}, false, -1}));

    // Nested readers take null for an absent message.
    for (auto read :
         {refusal<connection_from_json>, refusal<certificate_from_json>, refusal<certificate_info_from_json>,
          refusal<name_from_json>, refusal<key_usage_from_json>, refusal<client_cert_from_store_from_json>}) {
        // nullptr converts to a JSON null, which each nested reader accepts as an absent message
        // rather than refusing.
        EXPECT_EQ(read(nullptr), "<accepted>");
    }
    // The accepted null gives a successful result that holds no Connection.
    EXPECT_FALSE(connection_from_json(nullptr)->has_value());
}

// One record with every field set is read from its object form and from its array form, and both
// must equal the same expected value. The unknown key is skipped whatever it holds.
TEST(JsonReaders, ReadEveryFieldOfARecordInObjectOrArrayFormAndSkipUnknownKeys) {
    const json object = json::parse(R"({
      "id": "r1", "tags": ["work", "db"], "source": "portal-route-7", "unknown": {"not": "examined"},
      "conn": {
        "name": "db", "protocol": 9, "remoteAddr": "db:5432", "listenAddr": "127.0.0.1:5432",
        "halvenUrl": "https://gw", "autostart": true, "tlsOptions": {"caCert": [1, 2]},
        "clientCertFromStore": {"issuerFilter": "CA", "subjectFilter": null},
        "clientCert": {
          "cert": [48, 130], "key": [],
          "info": {
            "version": -3, "serial": "0a", "notBefore": "2024-03-01T12:00:00+02:00",
            "notAfter": "2024-03-01 10:00:00.5Z", "error": "expired",
            "issuer": [["C"], ["O"], ["OU"], ["L"], ["P"], ["S"], ["PC"], "sn", "cn"],
            "subject": null,
            "keyUsage": [true, false, true, false, true, false, true, false, true, false, true],
            "dnsNames": ["a"], "emailAddresses": ["b"], "ipAddresses": ["c"], "uris": ["d"],
            "permittedDnsDomainsCritical": true, "permittedDnsDomains": ["e"],
            "excludedDnsDomains": ["f"], "permittedIpRanges": ["g"], "excludedIpRanges": ["h"],
            "permittedEmailAddresses": ["i"], "excludedEmailAddresses": ["j"],
            "permittedUriDomains": ["k"], "excludedUriDomains": ["l"]
          }
        }
      }
    })");

    // notBefore is written with a +02:00 offset, and notAfter with Z, a space separator and a .5
    // fraction, yet both resolve to the same UTC second. The fraction becomes 500000000
    // nanoseconds.
    CertificateInfo info;
    info.version = -3;
    info.serial = "0a";
    // issuer was sent in array form inside the object form, so the two forms may be mixed at any
    // level.
    info.issuer = Name{{"C"}, {"O"}, {"OU"}, {"L"}, {"P"}, {"S"}, {"PC"}, "sn", "cn"};
    info.not_before = Timestamp{1709287200, 0};
    info.not_after = Timestamp{1709287200, 500000000};
    info.key_usage = KeyUsage{true, false, true, false, true, false, true, false, true, false, true};
    info.dns_names = {"a"};
    info.email_addresses = {"b"};
    info.ip_addresses = {"c"};
    info.uris = {"d"};
    info.permitted_dns_domains_critical = true;
    info.permitted_dns_domains = {"e"};
    info.excluded_dns_domains = {"f"};
    info.permitted_ip_ranges = {"g"};
    info.excluded_ip_ranges = {"h"};
    info.permitted_email_addresses = {"i"};
    info.excluded_email_addresses = {"j"};
    info.permitted_uri_domains = {"k"};
    info.excluded_uri_domains = {"l"};
    info.error = "expired";
    Connection conn;
    conn.name = "db";
    conn.protocol = 9;
    conn.remote_addr = "db:5432";
    conn.listen_addr = "127.0.0.1:5432";
    conn.halven_url = "https://gw";
    conn.autostart = true;
    conn.tls_options = CaCert{{1, 2}};
    conn.client_cert_from_store = ClientCertFromStore{"CA", std::nullopt};
    conn.client_cert = Certificate{{48, 130}, Bytes{}, info};
    // Record fields in declaration order: id, tags, conn, source.
    const Record expected{"r1", {"work", "db"}, conn, "portal-route-7"};

    auto from_object = record_from_json(object);
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(*from_object, expected);

    // The same record with every message in its array form.
    const json array = json::parse(R"([
      "r1", ["work", "db"],
      ["db", 9, "db:5432", "127.0.0.1:5432", "https://gw",
       [[48, 130], [],
        [-3, "0a", {"country": ["C"], "organization": ["O"], "organizationalUnit": ["OU"],
                    "locality": ["L"], "province": ["P"], "streetAddress": ["S"],
                    "postalCode": ["PC"], "serialNumber": "sn", "commonName": "cn"},
         null, "2024-03-01T10:00:00Z", "2024-03-01T10:00:00.500Z",
         [true, false, true, false, true, false, true, false, true, false, true],
         ["a"], ["b"], ["c"], ["d"], true, ["e"], ["f"], ["g"], ["h"], ["i"], ["j"], ["k"], ["l"],
         "expired"]],
       ["CA", null], true, {"caCert": [1, 2]}],
      "portal-route-7"
    ])");
    // Here issuer is given as an object and subject as null. The timestamps are plain Z forms that
    // read to the same values as the offset forms above, with .500 giving the same nanoseconds as
    // .5.
    auto from_array = record_from_json(array);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, expected);
}

// nlohmann's parser settles a repeated key before any reader runs, keeping the last value, so
// earlier values never reach the reader.
TEST(JsonReaders, ReadTheLastOccurrenceOfARepeatedKeyInTheRequestText) {
    auto selector = selector_from_json(json::parse(R"({"all": false, "ids": [], "tags": [], "all": true})"));
    ASSERT_TRUE(selector) << selector.error();
    EXPECT_TRUE(selector->all);

    // The earlier, wrong value is never looked at.
    auto update = listener_update_request_from_json(
        json::parse(R"({"connected": "yes", "connectionIds": ["a"], "connected": false, "connectionIds": ["b"]})"));
    ASSERT_TRUE(update) << update.error();
    // ListenerUpdateRequest is connectionIds then connected in declaration order, so the later ids
    // and false are the ones kept.
    EXPECT_EQ(*update, (ListenerUpdateRequest{{"b"}, false}));

    // And a later wrong value is.
    EXPECT_EQ(refusal<selector_from_json>(json::parse(R"({"all": true, "ids": [], "tags": [], "all": 1})")),
              "invalid type: integer `1`, expected a boolean");
}

// Field lookups are exact byte matches of the camel-case keys. Snake case, a capital first letter
// or a trailing space find nothing. So does a key that belongs to another message, such as
// halvenUrl for FetchRoutesRequest.
TEST(JsonReaders, MatchKeysExactlyAndOwnTheirExpectationTexts) {
    EXPECT_EQ(record_field_from_str("conn"), RecordField::Conn);
    EXPECT_EQ(connection_field_from_str("remoteAddr"), ConnectionField::RemoteAddr);
    EXPECT_EQ(connection_field_from_str("tlsOptions"), ConnectionField::TlsOptions);
    EXPECT_EQ(connection_field_from_str("remote_addr"), std::nullopt);
    EXPECT_EQ(connection_field_from_str("RemoteAddr"), std::nullopt);
    EXPECT_EQ(connection_field_from_str("remoteAddr "), std::nullopt);
    EXPECT_EQ(certificate_field_from_str("info"), CertificateField::Info);
    EXPECT_EQ(certificate_info_field_from_str("excludedUriDomains"), CertificateInfoField::ExcludedUriDomains);
    EXPECT_EQ(certificate_info_field_from_str("permittedDnsDomainsCritical"),
              CertificateInfoField::PermittedDnsDomainsCritical);
    EXPECT_EQ(name_field_from_str("commonName"), NameField::CommonName);
    EXPECT_EQ(key_usage_field_from_str("clientAuth"), KeyUsageField::ClientAuth);
    EXPECT_EQ(client_cert_from_store_field_from_str("subjectFilter"), ClientCertFromStoreField::SubjectFilter);
    EXPECT_EQ(selector_field_from_str("tags"), SelectorField::Tags);
    EXPECT_EQ(export_request_field_from_str("format"), ExportRequestField::Format);
    EXPECT_EQ(listener_update_request_field_from_str("connected"), ListenerUpdateRequestField::Connected);
    EXPECT_EQ(fetch_routes_request_field_from_str("serverUrl"), FetchRoutesRequestField::ServerUrl);
    EXPECT_EQ(fetch_routes_request_field_from_str("halvenUrl"), std::nullopt);

    // Each message has two expectation texts. The bare name is used for wrong types, and the name
    // with its element count for short arrays. The counts match the array forms read elsewhere in
    // this file, such as 4 for Record, 9 for Connection and 21 for CertificateInfo.
    struct Case {
        MessageExpecting got;
        const char* message;
        const char* with_elements;
    };
    const Case cases[] = {
        {record_expecting(), "struct Record", "struct Record with 4 elements"},
        {connection_expecting(), "struct Connection", "struct Connection with 9 elements"},
        {certificate_expecting(), "struct Certificate", "struct Certificate with 3 elements"},
        {certificate_info_expecting(), "struct CertificateInfo", "struct CertificateInfo with 21 elements"},
        {name_expecting(), "struct Name", "struct Name with 9 elements"},
        {key_usage_expecting(), "struct KeyUsage", "struct KeyUsage with 11 elements"},
        {client_cert_from_store_expecting(), "struct ClientCertFromStore",
         "struct ClientCertFromStore with 2 elements"},
        {selector_expecting(), "struct Selector", "struct Selector with 3 elements"},
        {export_request_expecting(), "struct ExportRequest", "struct ExportRequest with 3 elements"},
        {listener_update_request_expecting(), "struct ListenerUpdateRequest",
         "struct ListenerUpdateRequest with 2 elements"},
        {fetch_routes_request_expecting(), "struct FetchRoutesRequest", "struct FetchRoutesRequest with 4 elements"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.message, c.message);
        EXPECT_EQ(c.got.with_elements, c.with_elements);
    }
}

}  // namespace
}  // namespace halven::cli
