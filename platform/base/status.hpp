// A gRPC status as the application carries it: code, message and, for statuses that the client
// makes of transport failures, the diagnostic text of the underlying error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halven {

enum class StatusCode : std::int32_t {
    OK = 0,
    CANCELLED = 1,
    UNKNOWN = 2,
    INVALID_ARGUMENT = 3,
    DEADLINE_EXCEEDED = 4,
    NOT_FOUND = 5,
    ALREADY_EXISTS = 6,
    PERMISSION_DENIED = 7,
    RESOURCE_EXHAUSTED = 8,
    FAILED_PRECONDITION = 9,
    ABORTED = 10,
    OUT_OF_RANGE = 11,
    UNIMPLEMENTED = 12,
    INTERNAL = 13,
    UNAVAILABLE = 14,
    DATA_LOSS = 15,
    UNAUTHENTICATED = 16,
};

struct Status {
    StatusCode code = StatusCode::OK;
    std::string message;
    std::optional<std::string> source;  // underlying error, e.g. "connection reset by peer"
    bool operator==(const Status&) const = default;
};

}  // namespace halven
