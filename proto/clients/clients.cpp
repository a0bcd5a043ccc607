/*
 * Implements the Config and Listener clients over a shared grpc::Channel. Each unary method
 * encodes its request into a framed body as soon as it is called, then passes that result, the
 * method path and the reply decoder to call_unary, which awaits the call and decodes the reply.
 * StatusUpdates opens a server stream and wraps it in StatusUpdateStream. That class's next()
 * decodes one message per call and remembers a decode failure.
 */
#include "proto/clients/clients.hpp"

#include <span>
#include <utility>

#include "proto/codec/codec.hpp"

namespace halven::cli {

namespace {

// The shape shared by the reply decoders of codec.hpp, so call_unary can take the one it needs as
// a plain function pointer.
template <class T>
using Decoder = DecodeResult<T> (*)(std::span<const std::uint8_t>);

// A reply that does not decode is the server's fault, not the caller's.
Status undecodable(const DecodeError& error) { return Status{StatusCode::INTERNAL, error.text(), std::nullopt}; }

// Encode, call, decode: the one shape of every unary method.
template <class Reply>
awaitable<CallResult<Reply>> call_unary(std::shared_ptr<grpc::Channel> channel, const char* path, BodyResult body,
                                        Decoder<Reply> decode) {
    // A failed encoding, such as RESOURCE_EXHAUSTED for a body too large to frame, is the call's
    // result, and no request is sent.
    HALVEN_CO_TRY(request, std::move(body));
    HALVEN_CO_TRY(reply, co_await channel->unary(path, std::move(request)));
    // Only decode errors go through undecodable. A status from the channel call is returned
    // unchanged.
    HALVEN_CO_TRY_MAP(decoded, decode(reply), undecodable);
    co_return std::move(decoded);
}

}  // namespace

ConfigClient::ConfigClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

// Not itself a coroutine: the body is encoded here, and call_unary's frame gets its own copy of
// the shared_ptr. The returned awaitable therefore holds no reference to this client.
awaitable<CallResult<Records>> ConfigClient::List(Selector request) {
    return call_unary(channel_, "/halven.cli.Config/List", encode_selector_body(std::move(request)), decode_records);
}

awaitable<CallResult<Empty>> ConfigClient::Delete(Selector request) {
    return call_unary(channel_, "/halven.cli.Config/Delete", encode_selector_body(std::move(request)), decode_empty);
}

awaitable<CallResult<Record>> ConfigClient::Upsert(Record request) {
    return call_unary(channel_, "/halven.cli.Config/Upsert", encode_record_body(std::move(request)), decode_record);
}

awaitable<CallResult<GetTagsResponse>> ConfigClient::GetTags(Empty request) {
    return call_unary(channel_, "/halven.cli.Config/GetTags", encode_empty_body(request), decode_get_tags_response);
}

awaitable<CallResult<ConfigData>> ConfigClient::Export(ExportRequest request) {
    return call_unary(channel_, "/halven.cli.Config/Export", encode_export_request_body(std::move(request)),
                      decode_config_data);
}

awaitable<CallResult<Empty>> ConfigClient::Import(ImportRequest request) {
    return call_unary(channel_, "/halven.cli.Config/Import", encode_import_request_body(std::move(request)),
                      decode_empty);
}

awaitable<CallResult<FetchRoutesResponse>> ConfigClient::FetchRoutes(FetchRoutesRequest request) {
    return call_unary(channel_, "/halven.cli.Config/FetchRoutes", encode_fetch_routes_request_body(std::move(request)),
                      decode_fetch_routes_response);
}

ListenerClient::ListenerClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

awaitable<CallResult<ListenerStatusResponse>> ListenerClient::Update(ListenerUpdateRequest request) {
    return call_unary(channel_, "/halven.cli.Listener/Update", encode_listener_update_request_body(std::move(request)),
                      decode_listener_status_response);
}

awaitable<CallResult<ListenerStatusResponse>> ListenerClient::GetStatus(Selector request) {
    return call_unary(channel_, "/halven.cli.Listener/GetStatus", encode_selector_body(std::move(request)),
                      decode_listener_status_response);
}

awaitable<CallResult<StatusUpdateStream>> ListenerClient::StatusUpdates(StatusUpdatesRequest request) {
    // A coroutine member function keeps only `this`. This local copy lives in the frame, so the
    // channel stays alive even if the client is destroyed before the stream is opened.
    auto channel = channel_;
    HALVEN_CO_TRY(body, encode_status_updates_request_body(std::move(request)));
    HALVEN_CO_TRY(stream, co_await channel->server_streaming("/halven.cli.Listener/StatusUpdates", std::move(body)));
    co_return StatusUpdateStream(std::move(stream));
}

StatusUpdateStream::StatusUpdateStream(grpc::ServerStream stream) : stream_(std::move(stream)) {}

awaitable<CallResult<std::optional<ConnectionStatusUpdate>>> StatusUpdateStream::next() {
    // A decode failure is sticky: every later call returns the same status without reading the
    // cancelled stream again.
    if (failed_) co_return Unexpected(*failed_);
    HALVEN_CO_TRY(message, co_await stream_.next());
    if (!message) co_return std::optional<ConnectionStatusUpdate>{};
    // Each message is decoded on its own, with the full nesting budget.
    auto decoded = decode_connection_status_update(*message);
    if (!decoded) {
        // Only decode failures are stored. An error from stream_.next() is returned by the line
        // above but not remembered.
        failed_ = undecodable(decoded.error());
        // Nothing after a message that cannot be read is wanted: stop the server's stream.
        stream_.cancel();
        co_return Unexpected(*failed_);
    }
    co_return std::optional<ConnectionStatusUpdate>(std::move(*decoded));
}

}  // namespace halven::cli
