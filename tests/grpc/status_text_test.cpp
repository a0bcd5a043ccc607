/*
 * Pins how a gRPC Status becomes text and how transport events become a Status. It covers each
 * code's description, the quoting of the message, percent-decoding of grpc-message, and the
 * mapping of HTTP statuses, stream resets, grpc-status text and content types. Every test walks a
 * table and reports a failing row with its input.
 */
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include "platform/base/percent_decoding.hpp"
#include "platform/base/status_text.hpp"
#include "platform/grpc/http2_status.hpp"

namespace halven::grpc {
namespace {

TEST(GrpcStatusText, EveryCodeHasItsDescription) {
    // The text is "code: " and the code's fixed description in single quotes. An empty message and
    // no source add nothing after it.
    const std::pair<StatusCode, const char*> table[] = {
        {StatusCode::OK, "The operation completed successfully"},
        {StatusCode::CANCELLED, "The operation was cancelled"},
        {StatusCode::UNKNOWN, "Unknown error"},
        {StatusCode::INVALID_ARGUMENT, "Client specified an invalid argument"},
        {StatusCode::DEADLINE_EXCEEDED, "Deadline expired before operation could complete"},
        {StatusCode::NOT_FOUND, "Some requested entity was not found"},
        {StatusCode::ALREADY_EXISTS, "Some entity that we attempted to create already exists"},
        {StatusCode::PERMISSION_DENIED, "The caller does not have permission to execute the specified operation"},
        {StatusCode::RESOURCE_EXHAUSTED, "Some resource has been exhausted"},
        {StatusCode::FAILED_PRECONDITION, "The system is not in a state required for the operation's execution"},
        {StatusCode::ABORTED, "The operation was aborted"},
        {StatusCode::OUT_OF_RANGE, "Operation was attempted past the valid range"},
        {StatusCode::UNIMPLEMENTED, "Operation is not implemented or not supported"},
        {StatusCode::INTERNAL, "Internal error"},
        {StatusCode::UNAVAILABLE, "The service is currently unavailable"},
        {StatusCode::DATA_LOSS, "Unrecoverable data loss or corruption"},
        {StatusCode::UNAUTHENTICATED, "The request does not have valid authentication credentials"},
    };
    for (const auto& [code, description] : table) {
        EXPECT_EQ(status_text(Status{code, "", std::nullopt}), std::string("code: '") + description + "'")
            << static_cast<int>(code);
    }
}

TEST(GrpcStatusText, ACodeOutsideTheTableReadsAsUnknownError) {
    // Numbers outside the described codes, above or below them, fall back to the UNKNOWN wording.
    EXPECT_EQ(status_text(Status{static_cast<StatusCode>(17), "", std::nullopt}), "code: 'Unknown error'");
    EXPECT_EQ(status_text(Status{static_cast<StatusCode>(-1), "", std::nullopt}), "code: 'Unknown error'");
}

// The message is appended, quoted, only when it is non-empty, and the source, unquoted, only when
// present. The third case shows a source without a message.
TEST(GrpcStatusText, MessageAndSourceFollowTheCodeOnlyWhenPresent) {
    EXPECT_EQ(status_text(Status{StatusCode::INTERNAL, "Missing response message.", std::nullopt}),
              "code: 'Internal error', message: \"Missing response message.\"");
    EXPECT_EQ(status_text(Status{StatusCode::UNAVAILABLE, "transport error", "Connection reset by peer"}),
              "code: 'The service is currently unavailable', message: \"transport error\", source: Connection reset "
              "by peer");
    EXPECT_EQ(status_text(Status{StatusCode::UNKNOWN, "", "broken pipe"}),
              "code: 'Unknown error', source: broken pipe");
}

TEST(GrpcStatusMessageQuoting, EscapesQuotesBackslashesAndControlCharactersButKeepsOtherText) {
    const std::pair<std::string, std::string> table[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"it's", "\"it's\""},
        {"C:\\dir", "\"C:\\\\dir\""},
        {"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
        {std::string("nul\0end", 7), "\"nul\\0end\""},
        {"bell\x07 esc\x1b del\x7f", "\"bell\\u{7} esc\\u{1b} del\\u{7f}\""},
        {"\xC2\x85", "\"\\u{85}\""},  // a C1 control character
        {"caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x98\x88", "\"caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x98\x88\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
        {"cut \xE2\x98", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"", "\"\""},
    };
    for (const auto& [message, quoted] : table) EXPECT_EQ(quote_message(message), quoted) << message;
}

// A % followed by two hex digits, in either letter case, becomes that byte. A % without two hex
// digits after it is kept as it stands, so in %%41 the first % survives and %41 alone is decoded.
TEST(GrpcMessagePercentDecoding, DecodesEscapesAndKeepsBrokenOnesAsTheyStand) {
    const std::pair<std::string, std::string> table[] = {
        {"no escapes", "no escapes"},
        {"%09%0Atest%0d%0A", "\t\ntest\r\n"},
        {"smile %E2%98%BA", "smile \xE2\x98\xBA"},
        {"100%25", "100%"},
        {"%", "%"},
        {"50%", "50%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"%%41", "%A"},
        {"", ""},
    };
    for (const auto& [encoded, decoded] : table) EXPECT_EQ(percent_decode(encoded), decoded) << encoded;
}

// Without grpc-status the HTTP status alone picks the code. 400 gives internal, 401 and 403 the
// authentication and permission codes, 404 unimplemented, and 429 and 502 to 504 unavailable.
// Anything else, even 200 or 500, gives unknown.
TEST(Http2Status, AnHttpStatusWithoutGrpcStatusMapsToItsCode) {
    const std::pair<int, StatusCode> table[] = {
        {400, StatusCode::INTERNAL},      {401, StatusCode::UNAUTHENTICATED}, {403, StatusCode::PERMISSION_DENIED},
        {404, StatusCode::UNIMPLEMENTED}, {429, StatusCode::UNAVAILABLE},     {502, StatusCode::UNAVAILABLE},
        {503, StatusCode::UNAVAILABLE},   {504, StatusCode::UNAVAILABLE},     {500, StatusCode::UNKNOWN},
        {302, StatusCode::UNKNOWN},       {200, StatusCode::UNKNOWN},
    };
    for (const auto& [http, code] : table) EXPECT_EQ(status_of_http(http).code, code) << http;
    // The message names the received status number.
    EXPECT_EQ(status_of_http(503).message, "Received http2 header with status: 503");
}

TEST(Http2Status, AStreamResetMapsItsErrorCode) {
    // Most reset codes become INTERNAL, NO_ERROR included. Only REFUSED_STREAM, CANCEL,
    // ENHANCE_YOUR_CALM and INADEQUATE_SECURITY get a code of their own.
    const std::pair<std::uint32_t, StatusCode> table[] = {
        {NGHTTP2_NO_ERROR, StatusCode::INTERNAL},
        {NGHTTP2_PROTOCOL_ERROR, StatusCode::INTERNAL},
        {NGHTTP2_INTERNAL_ERROR, StatusCode::INTERNAL},
        {NGHTTP2_FLOW_CONTROL_ERROR, StatusCode::INTERNAL},
        {NGHTTP2_SETTINGS_TIMEOUT, StatusCode::INTERNAL},
        {NGHTTP2_FRAME_SIZE_ERROR, StatusCode::INTERNAL},
        {NGHTTP2_COMPRESSION_ERROR, StatusCode::INTERNAL},
        {NGHTTP2_CONNECT_ERROR, StatusCode::INTERNAL},
        {NGHTTP2_REFUSED_STREAM, StatusCode::UNAVAILABLE},
        {NGHTTP2_CANCEL, StatusCode::CANCELLED},
        {NGHTTP2_ENHANCE_YOUR_CALM, StatusCode::RESOURCE_EXHAUSTED},
        {NGHTTP2_INADEQUATE_SECURITY, StatusCode::PERMISSION_DENIED},
    };
    for (const auto& [error, code] : table) EXPECT_EQ(status_of_reset(error).code, code) << error;
    // The source carries the reset code's name after an "HTTP/2 error" prefix.
    EXPECT_EQ(status_of_reset(NGHTTP2_CANCEL).source, "HTTP/2 error CANCEL");
}

// grpc-status must be all decimal digits. A number outside the known codes, such as 42, is kept as
// is, while empty text, letters, trailing characters or a leading space give UNKNOWN.
TEST(Http2Status, GrpcStatusTextIsADecimalNumber) {
    EXPECT_EQ(status_of_trailers("5", "gone"), (Status{StatusCode::NOT_FOUND, "gone", std::nullopt}));
    EXPECT_EQ(status_of_trailers("0", ""), (Status{StatusCode::OK, "", std::nullopt}));
    EXPECT_EQ(status_of_trailers("42", "").code, static_cast<StatusCode>(42));
    for (const char* broken : {"", "x", "5x", " 5"}) {
        EXPECT_EQ(status_of_trailers(broken, "m").code, StatusCode::UNKNOWN) << broken;
    }
}

// Accepted forms are application/grpc alone or followed by a +subtype or ;parameters. A longer
// word such as application/grpcx, a shorter prefix or another type is refused.
TEST(Http2Status, OnlyGrpcContentTypesAreAccepted) {
    for (const char* accepted : {"application/grpc", "application/grpc+proto", "application/grpc;charset=utf-8"})
        EXPECT_TRUE(is_grpc_content_type(accepted)) << accepted;
    for (const char* refused : {"", "text/html", "application/grpcx", "application/json", "application/gr"})
        EXPECT_FALSE(is_grpc_content_type(refused)) << refused;
}

}  // namespace
}  // namespace halven::grpc
