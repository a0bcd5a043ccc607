// How the parts of an HTTP/2 response that are not a grpc-status become one: the HTTP status, a
// stream reset, the trailers' own grpc-status text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/status.hpp"

namespace halven::grpc {

// A response whose HTTP status is not 200 and that carries no grpc-status.
Status status_of_http(int http_status);

// A stream that the server reset before any grpc-status arrived.
Status status_of_reset(std::uint32_t http2_error_code);

// grpc-status (decimal text) and the already decoded grpc-message of trailers.
Status status_of_trailers(std::string_view grpc_status, std::string message);

// "application/grpc", alone or followed by "+format" or ";parameters".
bool is_grpc_content_type(std::string_view content_type);

}  // namespace halven::grpc
