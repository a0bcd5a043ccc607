// A gRPC client channel over one HTTP/2 connection in clear text (prior-knowledge h2c).
//
// The channel knows bytes and statuses, not messages: a request body is handed over already
// framed (five-byte header and message) and each reply message comes back as its bare bytes,
// after the frame header has been checked. One TCP connection and one HTTP/2 session serve every
// call; the connection's reads and writes run on the executor given to connect(), calls may come
// from any thread, and each caller resumes on its own executor.
//
// Connecting is eager: the TCP connection and the exchange of HTTP/2 settings happen inside
// connect(). When the connection breaks, the calls on it fail; the next call opens a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Boost's awaitable.hpp: platform/base/compiler_workarounds.hpp, 2
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/base/expected.hpp"
#include "platform/base/status.hpp"

namespace halven::grpc {

using Bytes = std::vector<std::uint8_t>;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// The largest reply message that a call accepts, as its frame header announces it.
inline constexpr std::size_t kMaxReplyMessageBytes = 4194304;

// The text of every failed connection attempt.
inline constexpr const char* kTransportError = "transport error";

// Settings of a channel. Calls themselves have no deadline; only setting up a connection has a
// limit, so that a peer that takes the TCP connection but never speaks HTTP/2 cannot hold a
// connect (or the reconnect of a later call) forever.
struct ChannelOptions {
    // The longest a connection attempt may take: TCP connect and the peer's HTTP/2 settings.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
};

namespace detail {
class ChannelCore;
struct Call;
}  // namespace detail

// The reply messages of a server-streaming call. Move-only; one next() at a time. Dropping a
// stream that has not ended cancels it on the server.
class ServerStream {
public:
    ServerStream(ServerStream&&) noexcept;
    ServerStream& operator=(ServerStream&&) noexcept;
    ServerStream(const ServerStream&) = delete;
    ServerStream& operator=(const ServerStream&) = delete;
    ~ServerStream();

    // The next message; std::nullopt once the server has ended the stream with status OK; the
    // status otherwise. After the end or a failure every further call returns the same outcome.
    awaitable<Expected<std::optional<Bytes>, Status>> next();

    // Stops the stream on the server; next() then fails with CANCELLED.
    void cancel();

private:
    friend class Channel;
    ServerStream(std::shared_ptr<detail::ChannelCore> core, std::shared_ptr<detail::Call> call);
    std::shared_ptr<detail::ChannelCore> core_;
    std::shared_ptr<detail::Call> call_;
};

class Channel {
public:
    // Connects to `endpoint_url` ("http://host:port"). Fails with kTransportError when the
    // address cannot be parsed or resolved, the TCP connection is refused, or the peer does not
    // answer with its HTTP/2 settings within the options' connect_timeout.
    static awaitable<Expected<std::shared_ptr<Channel>, std::string>> connect(boost::asio::any_io_executor executor,
                                                                              std::string endpoint_url,
                                                                              ChannelOptions options = {});

    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // One request, one reply message. `path` is "/package.Service/Method", `body` the framed
    // request. A reply that ends with status OK but without a message is INTERNAL
    // "Missing response message.".
    awaitable<Expected<Bytes, Status>> unary(std::string path, Bytes body);

    // One request, a stream of reply messages. Completes once the server has begun its response
    // (or the call has failed); it does not wait for a message.
    awaitable<Expected<ServerStream, Status>> server_streaming(std::string path, Bytes body);

    const std::string& endpoint() const;

private:
    explicit Channel(std::shared_ptr<detail::ChannelCore> core);
    std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace halven::grpc
