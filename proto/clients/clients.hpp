// Clients of the services halven.cli.Config and halven.cli.Listener.
//
// One method per service method: it takes the request by value, encodes it, makes the call on the
// shared channel and decodes the reply. A reply that cannot be decoded fails the call with
// INTERNAL and the decoder's text. Copying a client is cheap: copies share the one channel.
#pragma once

#include <memory>
#include <optional>

#include "platform/base/expected.hpp"
#include "platform/base/status.hpp"
#include "platform/grpc/channel.hpp"
#include "proto/types.hpp"

namespace halven::cli {

template <class T>
using awaitable = grpc::awaitable<T>;
template <class T>
using CallResult = Expected<T, Status>;

class ConfigClient {
public:
    explicit ConfigClient(std::shared_ptr<grpc::Channel> channel);

    awaitable<CallResult<Records>> List(Selector request);
    awaitable<CallResult<Empty>> Delete(Selector request);
    awaitable<CallResult<Record>> Upsert(Record request);
    awaitable<CallResult<GetTagsResponse>> GetTags(Empty request = {});
    awaitable<CallResult<ConfigData>> Export(ExportRequest request);
    awaitable<CallResult<Empty>> Import(ImportRequest request);
    awaitable<CallResult<FetchRoutesResponse>> FetchRoutes(FetchRoutesRequest request);

private:
    std::shared_ptr<grpc::Channel> channel_;
};

// The reply stream of StatusUpdates; each message is decoded as it arrives, with a fresh budget.
class StatusUpdateStream {
public:
    explicit StatusUpdateStream(grpc::ServerStream stream);

    // The next update; std::nullopt when the server has ended the stream normally; a status when
    // the stream failed or a message could not be decoded (then the stream is cancelled).
    awaitable<CallResult<std::optional<ConnectionStatusUpdate>>> next();

private:
    grpc::ServerStream stream_;
    std::optional<Status> failed_;
};

class ListenerClient {
public:
    explicit ListenerClient(std::shared_ptr<grpc::Channel> channel);

    awaitable<CallResult<ListenerStatusResponse>> Update(ListenerUpdateRequest request);
    awaitable<CallResult<ListenerStatusResponse>> GetStatus(Selector request);
    // Completes once the server has begun its response; it does not wait for a message.
    awaitable<CallResult<StatusUpdateStream>> StatusUpdates(StatusUpdatesRequest request);

private:
    std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace halven::cli
