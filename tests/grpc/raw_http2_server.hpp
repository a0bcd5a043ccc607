// A bare HTTP/2 server for the replies that a real gRPC server never sends: odd frame flags,
// oversized messages, missing messages, other HTTP statuses, reset streams, GOAWAY. Each request
// is answered by the test's function; every request is kept for inspection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halven::grpc::testing {

using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct RawRequest {
    Headers headers;
    Bytes body;
    std::string header(const std::string& name) const;
};

struct RawReply {
    Headers headers = {{":status", "200"}, {"content-type", "application/grpc"}};
    Bytes data;  // the DATA payload, sent in pieces of at most `chunk` bytes
    std::size_t chunk = 16384;
    std::optional<Headers> trailers = Headers{{"grpc-status", "0"}};
    std::optional<std::uint32_t> reset;  // reset the stream with this code after the headers (if any)
    bool goaway_after = false;           // send GOAWAY once this reply is queued
    bool hold_open = false;              // after the data, leave the stream open (no trailers)
    bool endless = false;                // send `data` over and over for as long as the client lets it
};

// A gRPC length-prefixed message with the given flag byte.
Bytes frame(const Bytes& message, std::uint8_t flag = 0);
// A frame header alone announcing `length` bytes, followed by `length` bytes of filler.
Bytes frame_of_length(std::uint32_t length);

class RawHttp2Server {
public:
    explicit RawHttp2Server(std::function<RawReply(const RawRequest&)> respond);
    ~RawHttp2Server();
    RawHttp2Server(const RawHttp2Server&) = delete;
    RawHttp2Server& operator=(const RawHttp2Server&) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<RawRequest> requests() const;
    int connections() const { return connections_; }
    // DATA payload bytes handed to the client so far, over all streams (flow control permitting).
    std::size_t data_sent() const { return data_sent_; }
    // The HTTP/2 error codes of the streams that the client reset.
    std::vector<std::uint32_t> resets() const;

private:
    friend struct RawConnection;
    void accept_loop();
    void serve(int fd);
    RawReply respond(const RawRequest& request);

    std::function<RawReply(const RawRequest&)> respond_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<std::size_t> data_sent_{0};
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
    std::vector<std::uint32_t> resets_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace halven::grpc::testing
