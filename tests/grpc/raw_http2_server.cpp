/*
 * Provides a loopback HTTP/2 server for tests, built on nghttp2 driven through in-memory send and
 * receive buffers. The constructor binds a free port and starts an accept thread; each accepted
 * socket gets its own worker thread running serve, which pumps bytes between the socket and an
 * nghttp2 session. Callbacks in RawConnection assemble each stream's headers and body, and when a
 * stream's request ends, respond records it under the mutex and asks the test's callback for the
 * reply: headers, framed data, trailers, a reset, a GOAWAY, or an endlessly repeating body. Tests
 * read the recorded requests, client resets and connection count through accessors.
 */
#include "tests/grpc/raw_http2_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include <nghttp2/nghttp2.h>

namespace halven::grpc::testing {

// Returns the first header whose name matches exactly; a missing header gives an empty string, the
// same as an empty value.
std::string RawRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return {};
}

// gRPC message framing: one flag byte, the length as four big-endian bytes, then the payload; a
// 3-byte message with flag 0 gives 00 00 00 00 03 followed by its three bytes.
Bytes frame(const Bytes& message, std::uint8_t flag) {
    const auto n = static_cast<std::uint32_t>(message.size());
    Bytes out(5 + message.size());
    out[0] = flag;
    out[1] = std::uint8_t(n >> 24);
    out[2] = std::uint8_t(n >> 16);
    out[3] = std::uint8_t(n >> 8);
    out[4] = std::uint8_t(n);
    std::copy(message.begin(), message.end(), out.begin() + 5);
    return out;
}

// A frame whose payload is `length` zero bytes, for tests that care only about size.
Bytes frame_of_length(std::uint32_t length) { return frame(Bytes(length, 0)); }

namespace {

// The entries point into the strings held by `headers` without copying them, so `headers` must
// stay alive until they are submitted.
std::vector<nghttp2_nv> to_nv(const Headers& headers) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : headers)
        nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
    return nv;
}

}  // namespace

// One accepted connection: its session and the streams on it.
struct RawConnection {
    // Per-stream state: the request being assembled, the reply chosen once it ends, and how many
    // reply data bytes have been handed to nghttp2.
    struct Stream {
        RawRequest request;
        RawReply reply;
        std::size_t sent = 0;
    };
    RawHttp2Server* server = nullptr;
    nghttp2_session* session = nullptr;
    // Keyed by HTTP/2 stream id; operator[] creates an entry on a stream's first header or data,
    // so streams need no explicit registration.
    std::map<std::int32_t, Stream> streams;

    // Runs once the client has ended its side of the stream. The reply is stored in the stream
    // before submitting because read_callback reads it later, after this returns.
    void answer(std::int32_t id) {
        Stream& stream = streams[id];
        stream.reply = server->respond(stream.request);
        const RawReply& reply = stream.reply;
        auto nv = to_nv(reply.headers);
        // A reset sends headers only if some were given, then RST_STREAM with the reply's error
        // code, and no data.
        if (reply.reset) {
            if (!nv.empty())
                nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id, nullptr, nv.data(), nv.size(), nullptr);
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, *reply.reset);
        } else if (reply.data.empty() && !reply.trailers) {
            nghttp2_submit_response(session, id, nv.data(), nv.size(), nullptr);
        } else {
            // Otherwise the body is pulled through read_callback, which finds the stream by id
            // using this connection as the data source.
            nghttp2_data_provider provider{};
            provider.source.ptr = this;
            provider.read_callback = read_callback;
            nghttp2_submit_response(session, id, nv.data(), nv.size(), &provider);
        }
        // The GOAWAY names this stream as the last one processed.
        if (reply.goaway_after) nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
    }

    // nghttp2 calls this whenever it wants more body bytes for the stream, offering room for at
    // most `length`.
    static ssize_t read_callback(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                 nghttp2_data_source* source, void*) {
        auto* self = static_cast<RawConnection*>(source->ptr);
        Stream& stream = self->streams[id];
        // Endless replies repeat the data cyclically and never set EOF. With 4 data bytes, chunk 6
        // and sent 2: the first piece copies bytes 2 and 3, then the offset wraps to 0 and all 4
        // bytes follow, giving n = 6 and sent = 8.
        if (stream.reply.endless) {
            const Bytes& data = stream.reply.data;
            std::size_t n = 0;
            while (n < std::min(length, stream.reply.chunk)) {
                const std::size_t at = stream.sent % data.size();
                const std::size_t piece = std::min(std::min(length, stream.reply.chunk) - n, data.size() - at);
                std::copy_n(data.data() + at, piece, buf + n);
                n += piece;
                stream.sent += piece;
            }
            self->server->data_sent_ += n;
            return static_cast<ssize_t>(n);
        }
        // Each call gives at most chunk bytes, so a small chunk splits the body over several DATA
        // frames.
        const std::size_t n = std::min({length, stream.reply.chunk, stream.reply.data.size() - stream.sent});
        std::copy_n(stream.reply.data.data() + stream.sent, n, buf);
        stream.sent += n;
        self->server->data_sent_ += n;
        // After the last byte, EOF ends the data. hold_open leaves the stream open with no
        // trailers; otherwise, with trailers, NO_END_STREAM keeps the stream open so the submitted
        // trailer HEADERS frame closes it; without trailers the last DATA frame ends it.
        if (stream.sent == stream.reply.data.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (stream.reply.hold_open) {
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            } else if (stream.reply.trailers) {
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                auto nv = to_nv(*stream.reply.trailers);
                nghttp2_submit_trailer(session, id, nv.data(), nv.size());
            }
        }
        return static_cast<ssize_t>(n);
    }

    // Keeps every header in arrival order, pseudo-headers such as :path included, so header() can
    // find them.
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
        auto* self = static_cast<RawConnection*>(user_data);
        self->streams[frame->hd.stream_id].request.headers.emplace_back(
            std::string(reinterpret_cast<const char*>(name), namelen),
            std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }
    // Chunks are appended as they arrive, so the body stays gRPC-framed exactly as the client sent
    // it.
    static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user_data) {
        auto& body = static_cast<RawConnection*>(user_data)->streams[id].request.body;
        body.insert(body.end(), data, data + len);
        return 0;
    }
    // Takes the server's mutex because tests read the reset codes from another thread.
    static int on_frame_recv_rst(RawConnection* self, const nghttp2_frame* frame) {
        std::lock_guard lock(self->server->mutex_);
        self->server->resets_.push_back(frame->rst_stream.error_code);
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_RST_STREAM)
            return on_frame_recv_rst(static_cast<RawConnection*>(user_data), frame);
        auto* self = static_cast<RawConnection*>(user_data);
        // A HEADERS or DATA frame carrying END_STREAM marks the request complete, so the reply
        // callback sees the full body.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            self->answer(frame->hd.stream_id);
        return 0;
    }
};

// Binding to port 0 on loopback lets the kernel choose a free port, read back with getsockname;
// any failure throws before a thread starts.
RawHttp2Server::RawHttp2Server(std::function<RawReply(const RawRequest&)> respond) : respond_(std::move(respond)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("raw HTTP/2 server: cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Setting stop_ makes the accept and serve loops exit within one 20 ms poll timeout; the acceptor
// is joined first so no worker is added while workers are being joined.
RawHttp2Server::~RawHttp2Server() {
    stop_ = true;
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listen_fd_);
}

std::vector<std::uint32_t> RawHttp2Server::resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

std::vector<RawRequest> RawHttp2Server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The lock is released before the test's callback runs, so the callback does not run under the
// mutex.
RawReply RawHttp2Server::respond(const RawRequest& request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    return respond_(request);
}

// The 20 ms poll timeout lets the loop recheck stop_; each accepted socket is counted and served
// on its own thread.
void RawHttp2Server::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        ++connections_;
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Alternates between flushing everything nghttp2 has queued and feeding it what arrives from the
// socket; callbacks fire inside mem_recv and may queue replies for the next flush.
void RawHttp2Server::serve(int fd) {
    RawConnection connection;
    connection.server = this;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, RawConnection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, RawConnection::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, RawConnection::on_frame);
    // The connection is the session's user data, which the callbacks cast back; it lives in this
    // frame for the session's whole life.
    nghttp2_session_server_new(&connection.session, callbacks, &connection);
    nghttp2_session_callbacks_del(callbacks);
    // The initial SETTINGS frame is only queued here and goes out with the first flush.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
    nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings, 1);
    std::vector<std::uint8_t> buffer(65536);
    bool open = true;
    while (open && !stop_) {
        // mem_send yields queued bytes until it returns 0; a failed send marks the connection
        // closed, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        for (;;) {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(connection.session, &data);
            if (n <= 0) break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::send(fd, data + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) {
                    open = false;
                    break;
                }
                done += w;
            }
        }
        if (!nghttp2_session_want_read(connection.session) && !nghttp2_session_want_write(connection.session)) break;
        pollfd p{fd, POLLIN, 0};
        // On timeout or a poll error the loop returns to flush pending output and recheck stop_.
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // End of input, a receive error or an nghttp2 protocol error ends the connection.
        if (n <= 0 || nghttp2_session_mem_recv(connection.session, buffer.data(), static_cast<size_t>(n)) < 0) break;
    }
    nghttp2_session_del(connection.session);
    ::close(fd);
}

}  // namespace halven::grpc::testing
