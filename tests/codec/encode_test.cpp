// Request bodies and message bytes, byte for byte.
#include <sys/mman.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "proto/codec/codec.hpp"
#include "tests/codec/hex.hpp"
#include "tests/codec/print.hpp"

namespace halven::cli {
namespace {

using testing::hex;
using testing::to_hex;

// One body case. encode runs only when its own test runs, so a failing encoding is reported under
// this case's name. expected is hexadecimal text that hex() turns into bytes.
struct BodyCase {
    const char* name;
    std::function<BodyResult()> encode;
    const char* expected;
};

// Sets conn and nothing else, so the expected body holds only the Record key 1a, a length byte and
// the Connection's own bytes.
Record record_with_conn(Connection conn) {
    Record record;
    record.conn = std::move(conn);
    return record;
}

// Printing only the name keeps gtest from dumping the std::function and the pointers of a failing
// case.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class RequestBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBodies, AreFramedAndEncodedByteForByte) {
    const BodyCase& c = GetParam();
    BodyResult body = c.encode();
    // The body is checked before it is read; on failure the error's message is shown instead of
    // the bytes.
    ASSERT_TRUE(body.has_value()) << body.error().message;
    // Both sides go through to_hex, so a mismatch prints as two hex strings, and the spacing or
    // letter case of the expected text does not matter.
    EXPECT_EQ(to_hex(*body), to_hex(hex(c.expected)));
}

// Each expected body starts with a zero byte and the message length as four big-endian bytes, then
// the message itself. In SelectorAll that is 00, then 00 00 00 02, then key 08 (field 1, varint)
// with value 01. A key is the field number times 8 plus the wire type: 0 for varints, 2 for
// length-delimited texts, bytes and messages.
INSTANTIATE_TEST_SUITE_P(
    WorkedAndEdgeCases, RequestBodies,
    ::testing::Values(
        BodyCase{"SelectorAll", [] { return encode_selector_body(Selector{.all = true}); }, "00 00 00 00 02 08 01"},
        BodyCase{"SelectorOneId", [] { return encode_selector_body(Selector{.ids = {"ab"}}); },
                 "00 00 00 00 04 12 02 61 62"},
        BodyCase{"SelectorEmptyIsTheEmptyMessage", [] { return encode_selector_body(Selector{}); }, "00 00 00 00 00"},
        BodyCase{"SelectorKeepsListOrder",
                 [] {
                     // Fields follow their numbers and repeated texts keep list order: 08 01
                     // (all), then 12 01 62 and 12 01 61 (ids "b" then "a"), then 1a 01 74 (tags).
                     // That is 2 + 3 + 3 + 3 = 11 = 0x0b bytes.
                     return encode_selector_body(Selector{.all = true, .ids = {"b", "a"}, .tags = {"t"}});
                 },
                 "00 00 00 00 0b 08 01 12 01 62 12 01 61 1a 01 74"},
        BodyCase{"RecordWithTagAndTcpConnection",
                 [] {
                     Record record;
                     record.tags = {"x"};
                     // The connection nests as 1a 07. Inside it, remote_addr sits at its field 2
                     // (12 03 and the three text bytes), and protocol sits at field 10, whose key
                     // is 10 × 8 = 0x50, followed by 01.
                     record.conn = Connection{.remote_addr = "h:1", .protocol = 1};
                     return encode_record_body(record);
                 },
                 "00 00 00 00 0c 12 01 78 1a 07 12 03 68 3a 31 50 01"},
        BodyCase{"RecordEmptyTagIsStillWritten", [] { return encode_record_body(Record{.tags = {""}}); },
                 "00 00 00 00 02 12 00"},
        BodyCase{"RecordAbsentConnIsLeftOut", [] { return encode_record_body(Record{}); }, "00 00 00 00 00"},
        BodyCase{"RecordDefaultConnIsWrittenEmpty", [] { return encode_record_body(record_with_conn({})); },
                 "00 00 00 00 02 1a 00"},
        BodyCase{"RecordEmptyOptionalTextsAreWritten",
                 [] { return encode_record_body(Record{.id = "", .source = ""}); }, "00 00 00 00 04 0a 00 22 00"},
        BodyCase{"DisableTlsVerificationFalseIsWritten",
                 [] { return encode_record_body(record_with_conn({.tls_options = DisableTlsVerification{false}})); },
                 "00 00 00 00 04 1a 02 28 00"},
        BodyCase{"EmptyCaCertIsWritten", [] { return encode_record_body(record_with_conn({.tls_options = CaCert{}})); },
                 "00 00 00 00 04 1a 02 32 00"},
        BodyCase{"ProtocolZeroIsWritten", [] { return encode_record_body(record_with_conn({.protocol = 0})); },
                 "00 00 00 00 04 1a 02 50 00"},
        BodyCase{"AutostartFalseIsWritten", [] { return encode_record_body(record_with_conn({.autostart = false})); },
                 "00 00 00 00 04 1a 02 58 00"},
        BodyCase{"ConnectionFieldsStandInNumberOrder",
                 [] {
                     // The expected Connection bytes by field: name 1, remote_addr 2, listen_addr
                     // 3, halven_url 4, CaCert 6 (32 01 ca), an empty client_cert 7 (3a 00),
                     // client_cert_from_store 9 with its subject_filter at 2 (4a 03 12 01 73),
                     // protocol 10 (50 02) and autostart 11 (58 01). DisableTlsVerification, the
                     // other tls_options choice, takes field 5 (key 28) in the cases above.
                     Connection conn{.name = "n",
                                     .remote_addr = "r",
                                     .listen_addr = "l",
                                     .halven_url = "u",
                                     .tls_options = CaCert{{0xca}},
                                     .client_cert = Certificate{},
                                     .client_cert_from_store = ClientCertFromStore{.subject_filter = "s"},
                                     .protocol = 2,
                                     .autostart = true};
                     // The Connection is 3 × 4 + 3 + 2 + 5 + 2 + 2 = 26 bytes (1a). With its key
                     // and length byte the Record is 28 bytes (1c).
                     return encode_record_body(record_with_conn(conn));
                 },
                 "00 00 00 00 1c 1a 1a 0a 01 6e 12 01 72 1a 01 6c 22 01 75 32 01 ca 3a 00 4a 03 12 01 73 50 02 58 01"},
        BodyCase{
            "ExportRequestOfAllAsJson",
            [] { return encode_export_request_body(ExportRequest{.selector = Selector{.all = true}, .format = 2}); },
            "00 00 00 00 06 0a 02 08 01 18 02"},
        BodyCase{"ExportRequestEmptySelectorIsWritten",
                 [] { return encode_export_request_body(ExportRequest{.selector = Selector{}}); },
                 "00 00 00 00 02 0a 00"},
        BodyCase{"ExportRequestAbsentSelectorIsLeftOut",
                 [] { return encode_export_request_body(ExportRequest{.remove_tags = true}); }, "00 00 00 00 02 10 01"},
        BodyCase{"NegativeFormatTakesTenBytes", [] { return encode_export_request_body(ExportRequest{.format = -1}); },
                 "00 00 00 00 0b 18 ff ff ff ff ff ff ff ff ff 01"},
        BodyCase{"ImportRequestWithEmptyOrigin",
                 [] {
                     // An empty origin is present, so it is written as 0a 00. The two data bytes
                     // follow at field 2, for 2 + 4 = 6 bytes.
                     return encode_import_request_body(ImportRequest{.origin = "", .data = {0x7b, 0x7d}});
                 },
                 "00 00 00 00 06 0a 00 12 02 7b 7d"},
        BodyCase{"ListenerUpdateRequest",
                 [] {
                     // connection_ids is at field 1 (0a 02 61 62 for "ab") and connected at field
                     // 2 (10 01): 6 bytes.
                     return encode_listener_update_request_body(
                         ListenerUpdateRequest{.connection_ids = {"ab"}, .connected = true});
                 },
                 "00 00 00 00 06 0a 02 61 62 10 01"},
        BodyCase{"StatusUpdatesRequest", [] { return encode_status_updates_request_body(StatusUpdatesRequest{"ab"}); },
                 "00 00 00 00 04 0a 02 61 62"},
        BodyCase{"GetTagsSendsTheEmptyMessage", [] { return encode_empty_body(); }, "00 00 00 00 00"},
        BodyCase{"FetchRoutesRequestWithServerUrlOnly",
                 [] { return encode_fetch_routes_request_body(FetchRoutesRequest{.server_url = "u"}); },
                 "00 00 00 00 03 0a 01 75"},
        BodyCase{"FetchRoutesRequestOneofAndMessagesAtTheirOwnNumbers",
                 [] {
                     // FetchRoutesRequest numbers its fields apart from Connection.
                     // DisableTlsVerification is at 2 (10 01), client_cert at 4 holds an empty key
                     // at the Certificate's field 2 (22 02 12 00), and an empty
                     // ClientCertFromStore is at 5 (2a 00).
                     return encode_fetch_routes_request_body(
                         FetchRoutesRequest{.tls_options = DisableTlsVerification{true},
                                            .client_cert = Certificate{.key = Bytes{}},
                                            .client_cert_from_store = ClientCertFromStore{}});
                 },
                 "00 00 00 00 08 10 01 22 02 12 00 2a 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike BodyCase, encode returns the bare message, with no five-byte header in front, and has no
// error to report.
struct MessageCase {
    const char* name;
    std::function<Bytes()> encode;
    const char* expected;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageBytes : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageBytes, FollowTheRulesOfOmission) {
    const MessageCase& c = GetParam();
    EXPECT_EQ(to_hex(c.encode()), to_hex(hex(c.expected)));
}

// Keys are varints, so field numbers 1 to 15 take one key byte and 16 and up take two.
// excluded_dns_domains at 16 is 16 × 8 + 2 = 130, written 82 01, and error's key ba 01 is 186 = 23
// × 8 + 2. A Timestamp's seconds of -1 take ten bytes, as any negative varint does.
INSTANTIATE_TEST_SUITE_P(
    NestedMessages, MessageBytes,
    ::testing::Values(
        MessageCase{"KeyUsageAllFalseIsWrittenEmpty",
                    [] { return encode_message(CertificateInfo{.key_usage = KeyUsage{}}); }, "3a 00"},
        MessageCase{"KeyUsageTwoFlags",
                    [] {
                        // key_usage is CertificateInfo's field 7 (3a). Inside it,
                        // digital_signature is field 1 (08 01) and client_auth is field 11 (58
                        // 01), 4 bytes in all.
                        return encode_message(
                            CertificateInfo{.key_usage = KeyUsage{.digital_signature = true, .client_auth = true}});
                    },
                    "3a 04 08 01 58 01"},
        MessageCase{"ZeroTimestampIsWrittenEmpty",
                    [] { return encode_message(CertificateInfo{.not_before = Timestamp{}}); }, "2a 00"},
        MessageCase{"TimestampNegativeSecondsAndNanos",
                    [] { return encode_message(Timestamp{.seconds = -1, .nanos = 5}); },
                    "08 ff ff ff ff ff ff ff ff ff 01 10 05"},
        MessageCase{"DnsNameHasAOneByteKey", [] { return encode_message(CertificateInfo{.dns_names = {"x"}}); },
                    "52 01 78"},
        MessageCase{"PermittedDnsDomainHasAOneByteKey",
                    [] { return encode_message(CertificateInfo{.permitted_dns_domains = {"a"}}); }, "7a 01 61"},
        MessageCase{"ExcludedDnsDomainHasATwoByteKey",
                    [] { return encode_message(CertificateInfo{.excluded_dns_domains = {"a"}}); }, "82 01 01 61"},
        MessageCase{"CertificateInfoErrorHasTheLastKey", [] { return encode_message(CertificateInfo{.error = ""}); },
                    "ba 01 00"},
        MessageCase{"NameTextsAfterItsLists",
                    [] { return encode_message(Name{.country = {"c"}, .serial_number = "s", .common_name = "n"}); },
                    "0a 01 63 42 01 73 4a 01 6e"},
        MessageCase{"CertificateWithEmptyKeyAndInfo",
                    [] { return encode_message(Certificate{.cert = {1}, .key = Bytes{}, .info = CertificateInfo{}}); },
                    "0a 01 01 12 00 1a 00"},
        MessageCase{"DeepNestingGetsEveryLengthRight",
                    [] {
                        // Each length counts the whole message inside it. Name's common_name 4a 02
                        // 63 6e is 4 bytes; the subject around it (22 04) makes 6; info (1a 06)
                        // makes 8; client_cert (3a 08) makes 10; conn (1a 0a) makes 12; and the
                        // record 0a 0c wraps them.
                        Connection conn;
                        conn.client_cert = Certificate{.info = CertificateInfo{.subject = Name{.common_name = "cn"}}};
                        return encode_message(Records{{Record{.conn = conn}}});
                    },
                    "0a 0c 1a 0a 3a 08 1a 06 22 04 4a 02 63 6e"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestBodies, CarryTheLengthBigEndianAndLengthsAbove127AsTwoByteVarints) {
    // With 300 data bytes the length needs the two-byte varint ac 02: the low seven bits 0x2c with
    // the continuation bit, then 300 >> 7 = 2.
    ImportRequest request{.data = Bytes(300, 0x61)};
    BodyResult body = encode_import_request_body(request);
    ASSERT_TRUE(body.has_value());
    // The message is key 12, two length bytes and 300 data bytes: 303 = 0x12f, which the header
    // writes as 00 00 00 01 2f.
    ASSERT_EQ(body->size(), 5u + 303u);
    EXPECT_EQ(to_hex(Bytes(body->begin(), body->begin() + 8)), "00 00 00 01 2f 12 ac 02");
    // Index 307 is the last byte of the 308-byte body, so the whole payload was copied.
    EXPECT_EQ((*body)[307], 0x61);
}

TEST(FrameMessage, WrapsAMessageInTheFiveByteHeader) {
    const Bytes message = hex("08 01");
    BodyResult body = frame_message(message);
    ASSERT_TRUE(body.has_value());
    // frame_message adds only the header; the message bytes are taken as they are.
    EXPECT_EQ(to_hex(*body), "00 00 00 00 02 08 01");
}

// A message of 4 GiB cannot be framed. The bytes are an untouched anonymous mapping, so the test
// costs address space only.
TEST(FrameMessage, RefusesAMessageOfFourGibibytesWithResourceExhausted) {
    // 2^32 bytes is one more than the largest four-byte length, 4294967295.
    constexpr std::size_t size = std::size_t{1} << 32;
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // MAP_NORESERVE asks for no swap to be reserved, so only the address range is taken; the
    // mapping needs a 64-bit address space.
    ASSERT_NE(mapping, MAP_FAILED);
    BodyResult body = frame_message(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapping), size));
    // Unmapped before the assertions, since a failed ASSERT returns from the test and would leave
    // the 4 GiB mapping in place.
    munmap(mapping, size);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().code, StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(body.error().message, "Cannot return body with more than 4GB of data but got 4294967296 bytes");
}

}  // namespace
}  // namespace halven::cli
