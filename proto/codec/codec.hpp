// The Protocol Buffers codec of the halven.cli messages: request bodies and reply decoders.
//
// Body encoders take the request by value and return the whole gRPC length-prefixed message that
// the call sends: five header bytes (compressed flag 0, big-endian length) and the message. Each
// body is written once, front to back, into the one buffer that also holds the header; the lengths
// of nested messages are computed before their fields are written, so nothing is moved or patched.
//
// Decoders take the bytes of one reply message (the gRPC client has already checked and removed
// the five-byte frame) and return the message or a DecodeError whose text() is what the client
// reports as the INTERNAL status of the failed call.
//
// The codec has no dependency beyond the standard library and the message types; libprotobuf is
// only used to cross-check it in the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/expected.hpp"
#include "platform/base/status.hpp"
#include "proto/types.hpp"

namespace halven::cli {

// ---------------------------------------------------------------------------------------------
// Request bodies
// ---------------------------------------------------------------------------------------------

// A message of 2^32 bytes or more cannot be framed: RESOURCE_EXHAUSTED with "Cannot return body
// with more than 4GB of data but got <n> bytes". A message that no buffer could ever hold is a
// broken invariant and stops the program ("Message only errors if not enough space").
using BodyResult = halven::Expected<Bytes, halven::Status>;

BodyResult encode_selector_body(Selector request);                              // List, Delete, GetStatus
BodyResult encode_record_body(Record request);                                  // Upsert
BodyResult encode_empty_body(Empty request = {});                               // GetTags: 00 00 00 00 00
BodyResult encode_export_request_body(ExportRequest request);                   // Export
BodyResult encode_import_request_body(ImportRequest request);                   // Import
BodyResult encode_fetch_routes_request_body(FetchRoutesRequest request);        // FetchRoutes
BodyResult encode_listener_update_request_body(ListenerUpdateRequest request);  // Update
BodyResult encode_status_updates_request_body(StatusUpdatesRequest request);    // StatusUpdates

// Frames an already encoded message (the step that every body encoder ends with).
BodyResult frame_message(std::span<const std::uint8_t> message);

// ---------------------------------------------------------------------------------------------
// Messages without frame
// ---------------------------------------------------------------------------------------------

// The encoded message alone, by the same rules as the bodies. Every message type of the package
// has one, the reply types included, for the tests, the fuzz target and the benchmark.
Bytes encode_message(const Timestamp& message);
Bytes encode_message(const Empty& message);
Bytes encode_message(const Name& message);
Bytes encode_message(const KeyUsage& message);
Bytes encode_message(const CertificateInfo& message);
Bytes encode_message(const Certificate& message);
Bytes encode_message(const ClientCertFromStore& message);
Bytes encode_message(const Connection& message);
Bytes encode_message(const Record& message);
Bytes encode_message(const Records& message);
Bytes encode_message(const Selector& message);
Bytes encode_message(const ExportRequest& message);
Bytes encode_message(const ConfigData& message);
Bytes encode_message(const ImportRequest& message);
Bytes encode_message(const GetTagsResponse& message);
Bytes encode_message(const ListenerUpdateRequest& message);
Bytes encode_message(const ListenerStatus& message);
Bytes encode_message(const ListenerStatusResponse& message);
Bytes encode_message(const StatusUpdatesRequest& message);
Bytes encode_message(const ConnectionStatusUpdate& message);
Bytes encode_message(const FetchRoutesRequest& message);
Bytes encode_message(const PortalRoute& message);
Bytes encode_message(const FetchRoutesResponse& message);

// ---------------------------------------------------------------------------------------------
// Reply decoders
// ---------------------------------------------------------------------------------------------

// One (message name, field name) pair of a decode error: the field whose merge failed.
struct DecodeContext {
    std::string message;
    std::string field;
    bool operator==(const DecodeContext&) const = default;
};

struct DecodeError {
    std::string description;             // e.g. "buffer underflow"
    std::vector<DecodeContext> context;  // innermost first

    // "failed to decode Protobuf message: " + "<message>.<field>: " per pair + description.
    std::string text() const;
    bool operator==(const DecodeError&) const = default;
};

template <class T>
using DecodeResult = halven::Expected<T, DecodeError>;

DecodeResult<Records> decode_records(std::span<const std::uint8_t> message);                    // List
DecodeResult<Record> decode_record(std::span<const std::uint8_t> message);                      // Upsert
DecodeResult<Empty> decode_empty(std::span<const std::uint8_t> message);                        // Delete, Import
DecodeResult<GetTagsResponse> decode_get_tags_response(std::span<const std::uint8_t> message);  // GetTags
DecodeResult<ConfigData> decode_config_data(std::span<const std::uint8_t> message);             // Export
DecodeResult<FetchRoutesResponse> decode_fetch_routes_response(std::span<const std::uint8_t> message);
DecodeResult<ListenerStatusResponse> decode_listener_status_response(std::span<const std::uint8_t> message);
DecodeResult<ConnectionStatusUpdate> decode_connection_status_update(std::span<const std::uint8_t> message);

// The decoder of any message type of the package, by the same rules (the named decoders above are
// this for their reply type). Instantiated for every type listed under encode_message.
template <class T>
DecodeResult<T> decode_message(std::span<const std::uint8_t> message);

}  // namespace halven::cli
