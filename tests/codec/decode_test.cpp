// Reply decoding: merge rules, skipping, the nesting budget and every error with its context.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "proto/codec/codec.hpp"
#include "tests/codec/hex.hpp"
#include "tests/codec/print.hpp"

namespace halven::cli {
namespace {

using testing::concat;
using testing::delimited;
using testing::hex;
using testing::repeat;

// The decoder's outcome as one text: the error text, or "ok" when the bytes decode.
template <class T>
std::string outcome(const Bytes& bytes) {
    auto result = decode_message<T>(bytes);
    return result.has_value() ? "ok" : result.error().text();
}

template <class T>
T decoded(const Bytes& bytes) {
    auto result = decode_message<T>(bytes);
    if (!result.has_value()) {
        ADD_FAILURE() << result.error().text();
        return T{};
    }
    return std::move(result).value();
}

TEST(ReplyDecoders, GiveEveryFieldItsDefaultForAReplyOfZeroBytes) {
    const Bytes none;
    EXPECT_EQ(decode_records(none).value(), Records{});
    EXPECT_EQ(decode_record(none).value(), Record{});
    EXPECT_FALSE(decode_record(none).value().conn.has_value());
    EXPECT_EQ(decode_empty(none).value(), Empty{});
    EXPECT_EQ(decode_get_tags_response(none).value(), GetTagsResponse{});
    EXPECT_EQ(decode_config_data(none).value(), ConfigData{});
    EXPECT_EQ(decode_fetch_routes_response(none).value(), FetchRoutesResponse{});
    EXPECT_EQ(decode_listener_status_response(none).value(), ListenerStatusResponse{});
    EXPECT_EQ(decode_connection_status_update(none).value(), ConnectionStatusUpdate{});
}

TEST(ReplyDecoders, ReadEveryFieldOfAStatusUpdate) {
    const ConnectionStatusUpdate update =
        decoded<ConnectionStatusUpdate>(hex("0a 02 69 64 12 01 70 18 03 22 00 2a 01 75 32 04 08 0a 10 14"));
    EXPECT_EQ(update, (ConnectionStatusUpdate{.id = "id",
                                              .peer_addr = "p",
                                              .status = 3,
                                              .last_error = "",
                                              .auth_url = "u",
                                              .ts = Timestamp{.seconds = 10, .nanos = 20}}));
}

TEST(ReplyDecoders, KeepPresentButEmptyApartFromAbsent) {
    // Every optional text present and empty, every singular message present with its defaults.
    const Record record = decoded<Record>(hex("0a 00 1a 0e 0a 00 1a 00 22 00 3a 00 4a 00 50 00 58 00 22 00"));
    ASSERT_TRUE(record.id.has_value());
    EXPECT_EQ(*record.id, "");
    ASSERT_TRUE(record.conn.has_value());
    EXPECT_EQ(record.conn->name, std::optional<std::string>(""));
    EXPECT_EQ(record.conn->listen_addr, std::optional<std::string>(""));
    EXPECT_EQ(record.conn->halven_url, std::optional<std::string>(""));
    EXPECT_EQ(record.conn->client_cert, std::optional<Certificate>(Certificate{}));
    EXPECT_EQ(record.conn->client_cert_from_store, std::optional<ClientCertFromStore>(ClientCertFromStore{}));
    EXPECT_EQ(record.conn->protocol, std::optional<std::int32_t>(0));
    EXPECT_EQ(record.conn->autostart, std::optional<bool>(false));
    EXPECT_EQ(record.source, std::optional<std::string>(""));
    EXPECT_FALSE(decoded<ConnectionStatusUpdate>(hex("0a 01 61")).ts.has_value());
    EXPECT_TRUE(decoded<ConnectionStatusUpdate>(hex("32 00")).ts.has_value());
}

TEST(MergeRules, ReplaceTextsAppendListElementsAndMergeSingularMessages) {
    EXPECT_EQ(decoded<Record>(hex("0a 01 61 0a 01 62")).id, std::optional<std::string>("b"));
    EXPECT_EQ(decoded<Record>(hex("12 01 61 12 00 12 01 62")).tags, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(decoded<ConfigData>(hex("0a 01 01 0a 02 02 03")).data, hex("02 03"));
    // A second conn holding only a name keeps the first one's remote address.
    const Record merged = decoded<Record>(hex("1a 03 12 01 68 1a 03 0a 01 6e"));
    EXPECT_EQ(merged.conn, std::optional<Connection>(Connection{.name = "n", .remote_addr = "h"}));
    // Nested deeper: two info fields of one certificate merge into one CertificateInfo.
    const Certificate cert = decoded<Certificate>(hex("1a 02 08 03 1a 04 52 02 64 6e"));
    EXPECT_EQ(cert.info, std::optional<CertificateInfo>(CertificateInfo{.version = 3, .dns_names = {"dn"}}));
}

// A list of records takes room once, for exactly the entries the bytes hold: neither the doubling
// of appending one by one nor a bound guessed from the bytes left, which large entries or a
// length claiming more than is left would inflate.
TEST(MergeRules, GiveARepeatedMessageRoomForExactlyTheEntriesItHolds) {
    const Bytes big_record = delimited("0a", delimited("0a", Bytes(600, 'x')));
    const Records three = decoded<Records>(concat({big_record, hex("10 07"), big_record, hex("1a 00"), big_record}));
    EXPECT_EQ(three.records.size(), 3u);
    EXPECT_EQ(three.records.capacity(), 3u);

    const Records hundred = decoded<Records>(repeat(hex("0a 00"), 100));
    EXPECT_EQ(hundred.records.capacity(), 100u);

    // Five entries, then a length that claims more than is left: the decode fails there.
    EXPECT_EQ(outcome<Records>(concat({repeat(hex("0a 00"), 5), hex("0a ff ff 03")})),
              "failed to decode Protobuf message: Records.records: buffer underflow");
    const FetchRoutesResponse routes = decoded<FetchRoutesResponse>(concat({repeat(hex("0a 02 0a 00"), 7)}));
    EXPECT_EQ(routes.routes.capacity(), 7u);
}

TEST(MergeRules, LetTheLastOneofMemberWin) {
    struct Case {
        const char* bytes;
        TlsOptions expected;
    };
    const Case cases[] = {
        {"28 01 32 01 aa", CaCert{{0xaa}}},
        {"32 01 aa 28 00", DisableTlsVerification{false}},
        {"32 01 aa 32 01 bb", CaCert{{0xbb}}},
        {"28 01 28 00", DisableTlsVerification{false}},
        {"32 00", CaCert{}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decoded<Connection>(hex(c.bytes)).tls_options, c.expected) << c.bytes;
    }
    EXPECT_EQ(decoded<Connection>(hex("")).tls_options, TlsOptions{});
    // FetchRoutesRequest holds the same oneof at 2 and 3.
    EXPECT_EQ(decoded<FetchRoutesRequest>(hex("10 01 1a 01 cc")).tls_options, TlsOptions{CaCert{{0xcc}}});
}

TEST(MergeRules, TakeIntegersAsTheProtocolBuffersRulesSay) {
    struct Case {
        const char* bytes;
        std::int32_t status;
    };
    const Case cases[] = {
        {"18 ff ff ff ff ff ff ff ff ff 01", -1},  // ten-byte varint of -1
        {"18 85 80 80 80 10", 5},                  // 2^32 + 5 keeps its low 32 bits
        {"18 07", 7},                              // outside the named values, kept as it is
        {"18 ff ff ff ff 07", 2147483647},
        {"18 80 80 80 80 f8 ff ff ff ff 01", -2147483648},
    };
    for (const Case& c : cases) EXPECT_EQ(decoded<ConnectionStatusUpdate>(hex(c.bytes)).status, c.status) << c.bytes;

    EXPECT_EQ(decoded<CertificateInfo>(hex("08 ff ff ff ff ff ff ff ff 7f")).version, INT64_MAX);
    EXPECT_EQ(decoded<CertificateInfo>(hex("08 80 80 80 80 80 80 80 80 80 01")).version, INT64_MIN);
    EXPECT_TRUE(decoded<ListenerStatus>(hex("08 02")).listening);
    EXPECT_TRUE(decoded<ListenerStatus>(hex("08 80 80 80 80 80 80 80 80 80 01")).listening);
    EXPECT_FALSE(decoded<ListenerStatus>(hex("08 01 08 00")).listening);
    // No range check on a timestamp.
    EXPECT_EQ(decoded<Timestamp>(hex("08 ff ff ff ff ff ff ff ff ff 01 10 ff ff ff ff 0f")),
              (Timestamp{.seconds = -1, .nanos = -1}));
}

TEST(MergeRules, StoreListenerEntriesByKeyWithDefaultsForWhatIsMissing) {
    // Entry without key; entry "a" without value; entry "b" twice, the later one kept.
    const ListenerStatusResponse response =
        decoded<ListenerStatusResponse>(hex("0a 04 12 02 08 01 "
                                            "0a 03 0a 01 61 "
                                            "0a 09 0a 01 62 12 04 12 02 78 79 "
                                            "0a 09 0a 01 62 12 04 1a 02 65 72 "
                                            "0a 07 0a 01 63 12 00 28 01"));
    ListenerStatusResponse expected;
    expected.listeners[""] = ListenerStatus{.listening = true};
    expected.listeners["a"] = ListenerStatus{};
    expected.listeners["b"] = ListenerStatus{.last_error = "er"};
    expected.listeners["c"] = ListenerStatus{};  // unknown field 5 inside the entry is skipped
    EXPECT_EQ(response, expected);
}

TEST(Skipping, PassesOverUnknownFieldsOfEveryWireTypeAtAnyLevel) {
    const Bytes unknown =
        hex("78 96 01 "                    // 15, varint
            "79 01 02 03 04 05 06 07 08 "  // 15, 64-bit
            "7d 01 02 03 04 "              // 15, 32-bit
            "7a 02 ff ff "                 // 15, length-delimited (not UTF-8: never looked at)
            "7b 08 01 7a 00 7c "           // 15, group holding fields
            "fb 01 fb 01 fc 01 fc 01");    // 31, group holding a group
    const Bytes record = concat({unknown, hex("0a 01 61"), unknown,
                                 delimited("1a", concat({hex("42 01 78"),  // 8, unused in Connection
                                                         unknown, hex("12 01 68 40 01")}))});
    const Record decoded_record = decoded<Record>(record);
    EXPECT_EQ(decoded_record.id, std::optional<std::string>("a"));
    EXPECT_EQ(decoded_record.conn, std::optional<Connection>(Connection{.remote_addr = "h"}));

    // 8 and 9 are unused in CertificateInfo; the empty message skips everything.
    EXPECT_EQ(decoded<CertificateInfo>(hex("42 01 61 48 01 08 02")), (CertificateInfo{.version = 2}));
    EXPECT_EQ(outcome<Empty>(concat({unknown, hex("08 01 12 00")})), "ok");
}

// Groups of the unknown number 15, one inside the other, around an unknown varint field.
Bytes nested_groups(int depth, bool with_inner_field) {
    return concat({repeat(hex("7b"), depth), with_inner_field ? hex("78 01") : Bytes{}, repeat(hex("7c"), depth)});
}

TEST(NestingBudget, SkipsFieldsInside99GroupsAndStopsInsideThe100th) {
    EXPECT_EQ(outcome<Records>(nested_groups(99, true)), "ok");
    EXPECT_EQ(outcome<Records>(nested_groups(100, false)), "ok");
    EXPECT_EQ(outcome<Records>(nested_groups(100, true)), "failed to decode Protobuf message: recursion limit reached");
    // Inside a Record of Records the budget is already two less.
    auto inside_record = [](int depth) { return delimited("0a", nested_groups(depth, true)); };
    EXPECT_EQ(outcome<Records>(inside_record(98)), "ok");
    EXPECT_EQ(outcome<Records>(inside_record(99)),
              "failed to decode Protobuf message: Records.records: recursion limit reached");
    // A fresh budget for every message of a stream.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(outcome<ConnectionStatusUpdate>(nested_groups(99, true)), "ok");
}

struct ErrorCase {
    const char* name;
    std::function<std::string(const Bytes&)> decode;
    const char* bytes;
    const char* text;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrors, NameTheFailureAndEveryFieldAroundIt) {
    const ErrorCase& c = GetParam();
    EXPECT_EQ(c.decode(hex(c.bytes)), std::string("failed to decode Protobuf message: ") + c.text);
}

const auto record = outcome<Record>;
const auto records = outcome<Records>;
const auto empty = outcome<Empty>;
const auto update = outcome<ConnectionStatusUpdate>;
const auto listeners = outcome<ListenerStatusResponse>;

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeErrors,
    ::testing::Values(
        ErrorCase{"RemoteAddrNotUtf8", record, "1a 03 12 01 ff",
                  "Connection.remote_addr: Record.conn: invalid string value: data is not UTF-8 encoded"},
        ErrorCase{"RemoteAddrNotUtf8InsideList", records, "0a 05 1a 03 12 01 ff",
                  "Connection.remote_addr: Record.conn: Records.records: invalid string value: data is not UTF-8 "
                  "encoded"},
        ErrorCase{"DeepestNesting", record, "1a 0a 3a 08 1a 06 22 04 4a 02 63 c0",
                  "Name.common_name: CertificateInfo.subject: Certificate.info: Connection.client_cert: Record.conn: "
                  "invalid string value: data is not UTF-8 encoded"},
        ErrorCase{"StatusAsLengthDelimited", update, "1a 00",
                  "ConnectionStatusUpdate.status: invalid wire type: LengthDelimited (expected Varint)"},
        ErrorCase{"TextAsVarint", update, "08 01",
                  "ConnectionStatusUpdate.id: invalid wire type: Varint (expected LengthDelimited)"},
        ErrorCase{"MessageAsThirtyTwoBit", update, "35 00 00 00 00",
                  "ConnectionStatusUpdate.ts: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        ErrorCase{"TimestampFieldAsSixtyFourBit", update, "32 09 09 00 00 00 00 00 00 00 00",
                  "Timestamp.seconds: ConnectionStatusUpdate.ts: invalid wire type: SixtyFourBit (expected Varint)"},
        ErrorCase{"ListAsStartGroup", outcome<GetTagsResponse>, "0b 0c",
                  "GetTagsResponse.tags: invalid wire type: StartGroup (expected LengthDelimited)"},
        ErrorCase{"BoolAsEndGroup", outcome<ListenerStatus>, "0c",
                  "ListenerStatus.listening: invalid wire type: EndGroup (expected Varint)"},
        ErrorCase{"OneofMemberNamesTheOneof", record, "1a 02 2a 00",
                  "Connection.tls_options: Record.conn: invalid wire type: LengthDelimited (expected Varint)"},
        ErrorCase{"FetchRoutesOneofMember", outcome<FetchRoutesRequest>, "18 00",
                  "FetchRoutesRequest.tls_options: invalid wire type: Varint (expected LengthDelimited)"},
        ErrorCase{"RouteNotUtf8", outcome<FetchRoutesResponse>, "0a 03 22 01 ff",
                  "PortalRoute.from: FetchRoutesResponse.routes: invalid string value: data is not UTF-8 encoded"},
        ErrorCase{"FieldNumberZero", empty, "00", "invalid tag value: 0"},
        ErrorCase{"FieldNumberZeroWithLength", record, "02 00", "invalid tag value: 0"},
        ErrorCase{"WireTypeSix", empty, "0e", "invalid wire type value: 6"},
        ErrorCase{"WireTypeSevenInsideConn", record, "1a 01 0f", "Record.conn: invalid wire type value: 7"},
        ErrorCase{"KeyAbove32Bits", empty, "80 80 80 80 10", "invalid key value: 4294967296"},
        ErrorCase{"KeyCutShort", record, "80", "invalid varint"},
        ErrorCase{"KeyOfElevenBytes", empty, "ff ff ff ff ff ff ff ff ff ff 01", "invalid varint"},
        ErrorCase{"VarintMissing", update, "18", "ConnectionStatusUpdate.status: invalid varint"},
        ErrorCase{"VarintCutShort", update, "18 80 80", "ConnectionStatusUpdate.status: invalid varint"},
        ErrorCase{"TenthByteAboveOne", update, "18 ff ff ff ff ff ff ff ff ff 02",
                  "ConnectionStatusUpdate.status: invalid varint"},
        ErrorCase{"TextLongerThanTheReply", record, "0a 05 61 62", "Record.id: buffer underflow"},
        ErrorCase{"BytesLongerThanTheReply", outcome<ConfigData>, "0a 02 01", "ConfigData.data: buffer underflow"},
        ErrorCase{"TextLengthCutShort", record, "0a 80", "Record.id: invalid varint"},
        ErrorCase{"NestedLengthLongerThanTheReply", record, "1a 05 12 01 61", "Record.conn: buffer underflow"},
        ErrorCase{"FieldRunsPastItsMessage", record, "1a 02 12 03 61 62 63", "Record.conn: delimited length exceeded"},
        ErrorCase{"UnknownVarintCutShortInsideConn", record, "1a 02 40 80", "Record.conn: invalid varint"},
        ErrorCase{"UnknownSixtyFourBitTooShort", empty, "09 01 02 03 04 05 06 07", "buffer underflow"},
        ErrorCase{"UnknownThirtyTwoBitTooShort", empty, "0d 01 02 03", "buffer underflow"},
        ErrorCase{"UnknownLengthDelimitedTooShort", empty, "0a 05 01", "buffer underflow"},
        ErrorCase{"LoneEndGroup", empty, "0c", "unexpected end group tag"},
        ErrorCase{"EndGroupOfAnotherNumber", empty, "0b 14", "unexpected end group tag"},
        ErrorCase{"GroupNeverClosed", empty, "0b 08 01", "invalid varint"},
        ErrorCase{"ListenerKeyNotUtf8", listeners, "0a 03 0a 01 ff",
                  "ListenerStatusResponse.listeners: invalid string value: data is not UTF-8 encoded"},
        ErrorCase{"ListenerValueFieldFails", listeners, "0a 03 12 01 10",
                  "ListenerStatus.listen_addr: ListenerStatusResponse.listeners: invalid wire type: Varint "
                  "(expected LengthDelimited)"},
        ErrorCase{"ListenerKeyAsVarint", listeners, "0a 02 08 01",
                  "ListenerStatusResponse.listeners: invalid wire type: Varint (expected LengthDelimited)"},
        ErrorCase{"ListenerEntryAsVarint", listeners, "08 01",
                  "ListenerStatusResponse.listeners: invalid wire type: Varint (expected LengthDelimited)"},
        ErrorCase{"ListenerEntryRunsPastItsEnd", listeners, "0a 01 0a 01 61",
                  "ListenerStatusResponse.listeners: delimited length exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts are checked as UTF-8; byte arrays are not.
TEST(Utf8Check, AcceptsWellFormedTextsAndRefusesEveryIllFormedOne) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"41 42 43", true},
        {"c3 a9", true},        // é
        {"e2 82 ac", true},     // €
        {"f0 9f 98 80", true},  // U+1F600
        {"ed 9f bf", true},     // U+D7FF, last before the surrogates
        {"ee 80 80", true},     // U+E000, first after them
        {"f4 8f bf bf", true},  // U+10FFFF
        {"61 62 63 64 65 66 67 68 c3 a9 69", true},
        {"80", false},           // lone continuation byte
        {"c0 80", false},        // overlong NUL
        {"c1 bf", false},        // overlong
        {"e0 9f bf", false},     // overlong three-byte form
        {"f0 8f bf bf", false},  // overlong four-byte form
        {"ed a0 80", false},     // surrogate
        {"ed bf bf", false},     // surrogate
        {"f4 90 80 80", false},  // above U+10FFFF
        {"f5 80 80 80", false},
        {"ff", false},
        {"e2 82", false},     // cut short
        {"e2 28 a1", false},  // second byte not a continuation
        {"e2 82 28", false},  // third byte not a continuation
        {"f0 9f 98", false},
        {"61 62 63 64 65 66 67 68 80", false},  // after a whole ASCII chunk
        {"61 62 63 64 65 66 67 ff", false},     // last byte of a chunk
    };
    for (const Case& c : cases) {
        const Bytes text = hex(c.bytes);
        const Bytes reply = delimited("0a", text);
        auto tags = decode_get_tags_response(reply);
        ASSERT_EQ(tags.has_value(), c.valid) << c.bytes;
        if (c.valid) {
            EXPECT_EQ(tags->tags, std::vector<std::string>{std::string(text.begin(), text.end())});
        } else {
            EXPECT_EQ(tags.error().text(),
                      "failed to decode Protobuf message: GetTagsResponse.tags: invalid string value: data is not "
                      "UTF-8 encoded");
        }
        auto data = decode_config_data(reply);
        ASSERT_TRUE(data.has_value()) << c.bytes;
        EXPECT_EQ(data->data, text);
    }
}

TEST(DecodeErrorText, ListsThePairsInnermostFirst) {
    const DecodeError error{"buffer underflow", {{"Connection", "name"}, {"Record", "conn"}}};
    EXPECT_EQ(error.text(), "failed to decode Protobuf message: Connection.name: Record.conn: buffer underflow");
    EXPECT_EQ(DecodeError{"invalid varint"}.text(), "failed to decode Protobuf message: invalid varint");
}

}  // namespace
}  // namespace halven::cli
