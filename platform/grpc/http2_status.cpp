/*
 * Turns the parts of an HTTP/2 response into a Status: the HTTP status code, a stream reset's
 * HTTP/2 error code, and the grpc-status text of trailers, plus a check of the content-type. The
 * functions are independent and share no state.
 */
#include "platform/grpc/http2_status.hpp"

#include <charconv>

#include <nghttp2/nghttp2.h>

namespace halven::grpc {

// Statuses missing from the table stay UNKNOWN, but the message always carries the number: 500
// gives UNKNOWN "Received http2 header with status: 500".
Status status_of_http(int http_status) {
    StatusCode code = StatusCode::UNKNOWN;
    switch (http_status) {
        case 400:
            code = StatusCode::INTERNAL;
            break;
        case 401:
            code = StatusCode::UNAUTHENTICATED;
            break;
        case 403:
            code = StatusCode::PERMISSION_DENIED;
            break;
        case 404:
            code = StatusCode::UNIMPLEMENTED;
            break;
        case 429:
        case 502:
        case 503:
        case 504:
            code = StatusCode::UNAVAILABLE;
            break;
        default:
            break;
    }
    return Status{code, "Received http2 header with status: " + std::to_string(http_status), std::nullopt};
}

// Error codes missing from the table become INTERNAL; the details name the error through nghttp2's
// own text.
Status status_of_reset(std::uint32_t http2_error_code) {
    StatusCode code = StatusCode::INTERNAL;
    switch (http2_error_code) {
        case NGHTTP2_REFUSED_STREAM:
            code = StatusCode::UNAVAILABLE;
            break;
        case NGHTTP2_CANCEL:
            code = StatusCode::CANCELLED;
            break;
        case NGHTTP2_ENHANCE_YOUR_CALM:
            code = StatusCode::RESOURCE_EXHAUSTED;
            break;
        case NGHTTP2_INADEQUATE_SECURITY:
            code = StatusCode::PERMISSION_DENIED;
            break;
        default:
            break;
    }
    return Status{code, "Stream reset by the server",
                  std::string("HTTP/2 error ") + nghttp2_http2_strerror(http2_error_code)};
}

Status status_of_trailers(std::string_view grpc_status, std::string message) {
    int value = 0;
    const auto [end, ec] = std::from_chars(grpc_status.data(), grpc_status.data() + grpc_status.size(), value);
    // The whole text must be one decimal number: "14" gives code 14, while "14x" stops parsing
    // early and becomes UNKNOWN "Invalid grpc-status: 14x".
    if (ec != std::errc{} || end != grpc_status.data() + grpc_status.size() || grpc_status.empty())
        return Status{StatusCode::UNKNOWN, "Invalid grpc-status: " + std::string(grpc_status), std::nullopt};
    return Status{static_cast<StatusCode>(value), std::move(message), std::nullopt};
}

bool is_grpc_content_type(std::string_view content_type) {
    constexpr std::string_view base = "application/grpc";
    if (!content_type.starts_with(base)) return false;
    // The next character must be the end, '+' or ';', so "application/grpc+proto" passes and
    // "application/grpcx" does not.
    return content_type.size() == base.size() || content_type[base.size()] == '+' || content_type[base.size()] == ';';
}

}  // namespace halven::grpc
