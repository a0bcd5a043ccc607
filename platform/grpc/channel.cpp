// The channel: one TCP connection and one nghttp2 client session, run on the executor that the
// channel was opened with.
//
// nghttp2 does no I/O. The read handler feeds what the socket delivers to
// nghttp2_session_mem_recv; flush() drains nghttp2_session_mem_send into one buffer and writes it.
// The session and every call's state are guarded by one lock (the Home's). A caller takes it on
// its own thread to start its call and write the request at once; the socket's reads complete
// on whichever of the executor's threads the kernel wakes, which decodes the frames under the
// lock and hands each call's events to its consumer on the consumer's own executor. When that is
// the channel's executor too (the runtime's workers), the consumer is queued on the very thread
// that read the reply and runs as soon as the read handler has let go of the lock: a unary call
// on an idle connection costs one wake-up, by the kernel, when the reply comes. A consumer on
// another executor is posted there.
#include "platform/grpc/channel.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <nghttp2/nghttp2.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/base/percent_decoding.hpp"
#include "platform/grpc/http2_status.hpp"

namespace halven::grpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

using IoExecutor = asio::any_io_executor;

// Where the connections of one channel live: the executor that the channel was opened with (the
// runtime's workers), which runs the socket's reads and writes, and the lock that guards the
// session and the calls. Whichever worker the kernel wakes for a reply decodes its frames and,
// when the caller waits on the same executor, resumes the caller right after, on that thread.
class Home {
public:
    explicit Home(IoExecutor executor) : executor_(std::move(executor)) {}
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    const IoExecutor& executor() const { return executor_; }
    std::mutex& mutex() { return mutex_; }

private:
    IoExecutor executor_;
    std::mutex mutex_;
};

// A one-shot, move-only callback (std::function needs copyable targets; asio handlers are not).
template <class T>
class Completion {
public:
    Completion() = default;
    template <class F>
    explicit Completion(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    explicit operator bool() const { return impl_ != nullptr; }
    void operator()(T value) {
        auto impl = std::move(impl_);
        impl->call(std::move(value));
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(T value) = 0;
    };
    template <class F>
    struct Impl : Base {
        explicit Impl(F f) : f(std::move(f)) {}
        void call(T value) override { f(std::move(value)); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// Runs `start(done)` under the home's lock, on the calling thread, and suspends the calling
// coroutine until `done(value)` has been called; the coroutine then resumes on its own executor.
// Starting a call thus needs no other thread: the caller writes its request itself.
//
// Lambdas handed to this from a coroutine are named locals first (GCC 12 workaround: see
// platform/base/compiler_workarounds.hpp, 1).
template <class T, class Start>
awaitable<T> locked(std::shared_ptr<Home> home, Start start) {
    auto initiate = [home](auto handler, Start start) mutable {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        Completion<T> done([handler = std::move(handler), work](T value) mutable {
            asio::defer(work, [handler = std::move(handler), value = std::move(value)]() mutable {
                handler(std::move(value));
            });
        });
        std::lock_guard lock(home->mutex());
        start(std::move(done));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiate), asio::use_awaitable,
                                                                         std::move(start));
}

// What a call has for its consumer when the consumer asks: everything that has come since it last
// asked, in one piece.
struct Batch {
    bool opened = false;  // server streaming: the response has begun
    // Server streaming: whole messages as they came, each with its five-byte frame header. They
    // stay in the bytes they arrived in and are cut out one at a time as the consumer takes them,
    // so a stream whose reader pauses holds its window's bytes and nothing per message.
    Bytes messages;
    std::optional<Status> finished;  // the call's end, after the messages
    Bytes reply;                     // unary: the reply message of a call that ended well
};

class Connection;

enum class CallKind { Unary, ServerStreaming };

// One call. The fields under "session" are touched only under the home's lock, those under
// "consumer" only by the coroutine that reads the call's outcome.
struct Call {
    Call(CallKind kind, std::string path, Bytes body) : kind(kind), path(std::move(path)), body(std::move(body)) {}

    const CallKind kind;
    const std::string path;
    const Bytes body;

    // session
    std::size_t body_sent = 0;
    std::int32_t stream_id = -1;
    std::weak_ptr<Connection> connection;
    int http_status = 0;
    bool response_begun = false;  // a final (non-1xx) response header block has ended
    std::string content_type;
    std::optional<std::string> grpc_status;
    std::string grpc_message;
    // Received DATA is checked for its framing as it comes: the five-byte frame header is
    // gathered and checked at once, then its message's bytes are counted off.
    std::array<std::uint8_t, 5> frame_header{};
    std::size_t frame_header_size = 0;
    bool in_message = false;  // the header is complete; `message_got` counts up to `message_size`
    std::size_t message_size = 0;
    std::size_t message_got = 0;
    // Unary: the reply is gathered in `partial`, copied once out of nghttp2's buffer.
    Bytes partial;
    std::optional<Bytes> reply;
    // Server streaming: the DATA received and not yet handed over, kept as it came; its first
    // `inbox_whole` bytes are whole messages, the rest the start of the next one.
    Bytes inbox;
    std::size_t inbox_whole = 0;
    bool finished = false;  // the end is in `ready` or has been handed over
    Batch ready;
    Completion<Batch> waiter;
    // Flow control. The peer's window is given back only for the bytes of messages that the
    // consumer has taken, so a stream whose reader pauses holds its server back after one
    // stream window instead of filling our memory. Unary replies are given back as they come.
    std::size_t data_received = 0;  // DATA bytes received on the stream
    std::size_t data_consumed = 0;  // of which given back to the peer
    std::size_t data_handed = 0;    // of which handed to the consumer, whole messages only

    // consumer
    Bytes taking;                            // the messages of the last batch
    std::size_t taken = 0;                   // where the next message in `taking` begins
    std::optional<Status> end_after_taking;  // the end that follows them
    std::optional<Status> outcome;           // set once the end has been taken
};

// Gives the consumer what is ready: the whole messages of the inbox, and whatever else has come.
void hand_over(Call& call, Completion<Batch>& to) {
    Batch batch = std::exchange(call.ready, {});
    if (call.inbox_whole == call.inbox.size()) {
        batch.messages = std::exchange(call.inbox, {});
    } else if (call.inbox_whole > 0) {
        // The start of the next message stays; it is at most what has come of one message.
        Bytes rest(call.inbox.begin() + static_cast<std::ptrdiff_t>(call.inbox_whole), call.inbox.end());
        batch.messages = std::exchange(call.inbox, std::move(rest));
        batch.messages.resize(call.inbox_whole);
    }
    call.data_handed += batch.messages.size();
    call.inbox_whole = 0;
    to(std::move(batch));
}

// The length that a checked five-byte frame header announces.
std::size_t message_length(const std::uint8_t* header) {
    return (std::size_t{header[1]} << 24) | (std::size_t{header[2]} << 16) | (std::size_t{header[3]} << 8) |
           std::size_t{header[4]};
}

// The consumer's side: the batch's messages are cut out of it one by one, then its end is taken.
void take_in(Call& call, Batch batch) {
    call.taking = std::move(batch.messages);
    call.taken = 0;
    if (batch.finished) call.end_after_taking = std::move(batch.finished);
}

bool has_ready(const Call& call) { return call.inbox_whole > 0 || call.ready.opened || call.ready.finished; }

// Lets a waiting consumer have what is ready; otherwise it gets it at its next wait.
void notify(Call& call) {
    if (call.waiter && has_ready(call)) hand_over(call, call.waiter);
}

void finish(Call& call, Status status) {
    if (call.finished) return;
    call.finished = true;
    if (call.kind == CallKind::Unary && status.code == StatusCode::OK) {
        if (call.reply)
            call.ready.reply = std::move(*call.reply);
        else
            status = Status{StatusCode::INTERNAL, "Missing response message.", std::nullopt};
    }
    call.ready.finished = std::move(status);
    notify(call);
}

std::string error_cause(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "the server closed the connection";
    return ec.message();
}

Status connection_lost(std::string cause) { return Status{StatusCode::UNAVAILABLE, kTransportError, std::move(cause)}; }

// The HTTP/2 connection: socket, session and the calls that run on it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(std::shared_ptr<Home> home) : home_(home), socket_(home->executor()) {}
    ~Connection() {
        if (session_) nghttp2_session_del(session_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // TCP connect, session set-up and the peer's SETTINGS; runs on a strand of the executor.
    static awaitable<Expected<std::shared_ptr<Connection>, std::string>> open(std::shared_ptr<Home> home,
                                                                              std::string host, std::string port,
                                                                              std::string authority,
                                                                              std::chrono::milliseconds limit);

    // The methods below and the nghttp2 callbacks run under the home's lock.

    // Whether a new call may start here: open, and no GOAWAY from the server.
    bool usable() const { return !closed_ && !goaway_; }

    // Starts `call` on this connection; false when the session cannot take another stream.
    bool start(const std::shared_ptr<Call>& call);

    // Resets the stream of a call that its consumer no longer wants.
    void cancel(Call& call);

    // Gives the peer window back for the call's received bytes up to `upto`. Outside nghttp2's
    // callbacks, `send` writes the WINDOW_UPDATE at once; inside them the read handler does.
    void give_back(Call& call, std::size_t upto, bool send);

    // Fails every call with the connection's loss and closes the socket.
    void close(std::string cause);

private:
    bool create_session();
    void start_read();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    void flush();
    void close_when_idle();
    Call* find_call(std::int32_t stream_id);
    void fail_call(Call& call, Status status);
    void receive_data(Call& call, const std::uint8_t* data, std::size_t len);

    // nghttp2 callbacks; user_data is the Connection.
    static int on_begin_headers_callback(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_header_callback(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                                  const uint8_t* value, size_t valuelen, uint8_t flags, void* user_data);
    static int on_frame_recv_callback(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_data_chunk_recv_callback(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                                           size_t len, void* user_data);
    static int on_stream_close_callback(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data);
    static int on_frame_not_send_callback(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code,
                                          void* user_data);
    static ssize_t body_read_callback(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                                      uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

    std::shared_ptr<Home> home_;
    tcp::socket socket_;
    std::string authority_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<Call>> calls_;
    std::array<std::uint8_t, 64 * 1024> read_buffer_{};
    std::vector<std::uint8_t> write_buffer_;
    bool writing_ = false;
    bool closed_ = false;
    bool goaway_ = false;
    bool settings_received_ = false;
    Completion<bool> settings_waiter_;
};

// What the channel shares with its streams; its state is guarded by the home's lock.
class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
public:
    ChannelCore(IoExecutor executor, std::string endpoint, std::string host, std::string port, ChannelOptions options)
        : home_(std::make_shared<Home>(std::move(executor))),
          endpoint_(std::move(endpoint)),
          host_(std::move(host)),
          port_(std::move(port)),
          options_(options) {}
    ~ChannelCore() {
        if (connection_)
            asio::post(home_->executor(), [home = home_, connection = connection_] {
                std::lock_guard lock(home->mutex());
                connection->close("the channel was dropped");
            });
    }

    const std::shared_ptr<Home>& home() const { return home_; }
    const std::string& endpoint() const { return endpoint_; }

    // Under the lock: run `call` on the current connection, opening one first when needed.
    void submit(std::shared_ptr<Call> call);
    // Under the lock: `done` learns whether a usable connection exists or could be made.
    void when_connected(Completion<bool> done);
    // Under the lock: give the consumer what has arrived, or wait for it.
    void take_batch(const std::shared_ptr<Call>& call, Completion<Batch> done);
    // Under the lock: drop a call whose consumer is gone.
    void abandon(const std::shared_ptr<Call>& call);

    awaitable<Batch> next_batch(std::shared_ptr<Call> call) {
        auto self = shared_from_this();
        return locked<Batch>(home_,
                             [self, call](Completion<Batch> done) mutable { self->take_batch(call, std::move(done)); });
    }

    // Starts `call` and waits for the first of it, in one hold of the lock.
    awaitable<Batch> start_and_wait(std::shared_ptr<Call> call) {
        auto self = shared_from_this();
        return locked<Batch>(home_, [self, call](Completion<Batch> done) mutable {
            self->submit(call);
            self->take_batch(call, std::move(done));
        });
    }

private:
    void ensure_connecting();
    awaitable<void> reconnect();

    std::shared_ptr<Home> home_;
    const std::string endpoint_;
    const std::string host_;
    const std::string port_;
    const ChannelOptions options_;
    std::shared_ptr<Connection> connection_;
    bool connecting_ = false;
    std::vector<std::shared_ptr<Call>> waiting_calls_;
    std::vector<Completion<bool>> waiting_connects_;
};

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

awaitable<Expected<std::shared_ptr<Connection>, std::string>> Connection::open(std::shared_ptr<Home> home,
                                                                               std::string host, std::string port,
                                                                               std::string authority,
                                                                               std::chrono::milliseconds limit) {
    // The limit covers the whole set-up. This coroutine and the timer's handler both run on the
    // coroutine's strand, so they never run at once; `attempt` tells the handler whether the
    // coroutine is still inside (and its resolver and connection still alive).
    const auto strand = co_await asio::this_coro::executor;
    struct Attempt {
        bool over = false;
        bool timed_out = false;
        tcp::resolver* resolver = nullptr;
        std::shared_ptr<Connection> connection;
    };
    auto attempt = std::make_shared<Attempt>();
    asio::steady_timer timer(strand, limit);
    const std::string timed_out = "no HTTP/2 connection within " + std::to_string(limit.count()) + " ms";
    timer.async_wait([attempt, timed_out, home](const boost::system::error_code&) {
        if (attempt->over) return;
        attempt->timed_out = true;
        if (attempt->resolver) attempt->resolver->cancel();
        std::lock_guard lock(home->mutex());
        if (attempt->connection) attempt->connection->close(timed_out);
    });
    struct Over {
        Attempt& attempt;
        asio::steady_timer& timer;
        ~Over() {
            attempt.over = true;
            attempt.resolver = nullptr;
            attempt.connection.reset();
            timer.cancel();
        }
    } over{*attempt, timer};

    boost::system::error_code ec;
    tcp::resolver resolver(strand);
    attempt->resolver = &resolver;
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    attempt->resolver = nullptr;
    if (attempt->timed_out) co_return Unexpected(timed_out);
    if (ec) co_return Unexpected(ec.message());
    auto connection = std::make_shared<Connection>(home);
    attempt->connection = connection;
    connection->authority_ = std::move(authority);
    co_await asio::async_connect(connection->socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (attempt->timed_out) co_return Unexpected(timed_out);
    if (ec) co_return Unexpected(ec.message());
    connection->socket_.set_option(tcp::no_delay(true), ec);
    connection->socket_.non_blocking(true, ec);
    if (ec) co_return Unexpected(ec.message());
    {
        std::lock_guard lock(home->mutex());
        if (!connection->create_session()) co_return Unexpected(std::string("could not create the HTTP/2 session"));
        connection->start_read();
        connection->flush();
    }
    auto wait_for_settings = [connection](Completion<bool> done) mutable {
        if (connection->settings_received_)
            done(true);
        else if (connection->closed_)
            done(false);
        else
            connection->settings_waiter_ = std::move(done);
    };
    const bool ready = co_await locked<bool>(home, std::move(wait_for_settings));
    if (attempt->timed_out) co_return Unexpected(timed_out);
    if (!ready) co_return Unexpected(std::string("the server did not send its HTTP/2 settings"));
    co_return connection;
}

bool Connection::create_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers_callback);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header_callback);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv_callback);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv_callback);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close_callback);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, on_frame_not_send_callback);

    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    // A status message may begin or end with a blank; the strict header check would drop it.
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(option, 1);
    // Window is given back as consumers take their messages (give_back), not as bytes arrive.
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
        session_ = nullptr;
        return false;
    }
    // A stream window wide enough that a reply message at the size limit flows without waiting
    // for window updates; it is also what one stream may have buffered while its reader pauses.
    // The connection's window is the largest there is, so that streams whose readers pause
    // never hold up the other calls: each stream is bounded by its own window.
    constexpr std::int32_t kStreamWindow = 8 * 1024 * 1024;
    constexpr std::int32_t kConnectionWindow = NGHTTP2_MAX_WINDOW_SIZE;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

void Connection::start_read() {
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) { self->on_read(ec, n); });
}

// On one of the executor's threads. The consumers that this read completes are deferred to their
// own executors; for a consumer on this same executor that is this thread's own queue, so it
// resumes here once the handler has returned and released the lock, without waking anyone.
void Connection::on_read(const boost::system::error_code& ec, std::size_t n) {
    std::lock_guard lock(home_->mutex());
    if (closed_) return;
    if (ec) {
        close(error_cause(ec));
        return;
    }
    const ssize_t rv = nghttp2_session_mem_recv(session_, read_buffer_.data(), n);
    if (rv < 0) {
        close(std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(rv)));
        return;
    }
    flush();
    if (closed_) return;
    close_when_idle();
    if (closed_) return;
    start_read();
}

void Connection::flush() {
    if (writing_ || closed_) return;
    std::size_t written = 0;
    for (;;) {
        write_buffer_.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                close(std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(n)));
                return;
            }
            if (n == 0) break;
            write_buffer_.insert(write_buffer_.end(), data, data + n);
            if (write_buffer_.size() >= 1024 * 1024) break;
        }
        if (write_buffer_.empty()) {
            close_when_idle();
            return;
        }
        // The socket is non-blocking: write what it takes now, on this thread, and leave only
        // the rest to an asynchronous write, whose completion another thread may have to run.
        boost::system::error_code ec;
        written = socket_.write_some(asio::buffer(write_buffer_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            written = 0;
            break;
        }
        if (ec) {
            close(error_cause(ec));
            return;
        }
        if (written < write_buffer_.size()) break;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(write_buffer_.data() + written, write_buffer_.size() - written),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                          std::lock_guard lock(self->home_->mutex());
                          self->writing_ = false;
                          if (self->closed_) return;
                          if (ec) {
                              self->close(error_cause(ec));
                              return;
                          }
                          self->flush();
                      });
}

// After a GOAWAY, nghttp2 wants neither to read nor to write once the last stream has ended.
void Connection::close_when_idle() {
    if (!closed_ && !writing_ && nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)
        close("the server ended the connection");
}

void Connection::close(std::string cause) {
    if (closed_) return;
    closed_ = true;
    auto calls = std::exchange(calls_, {});
    for (auto& [id, call] : calls) finish(*call, connection_lost(cause));
    if (settings_waiter_) settings_waiter_(false);
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

bool Connection::start(const std::shared_ptr<Call>& call) {
    const auto header = [](std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv headers[] = {
        header(":method", "POST"),
        header(":scheme", "http"),
        header(":path", call->path),
        header(":authority", authority_),
        header("te", "trailers"),
        header("content-type", "application/grpc"),
        header("user-agent", "halven-grpc-client/1.0"),
    };
    nghttp2_data_provider provider{};
    provider.source.ptr = call.get();
    provider.read_callback = body_read_callback;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, call.get());
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
        goaway_ = true;  // this connection has used up its stream ids: the next one takes over
        return false;
    }
    if (id < 0) {
        finish(*call, Status{StatusCode::INTERNAL, std::string("could not start the request: ") + nghttp2_strerror(id),
                             std::nullopt});
        return true;
    }
    call->stream_id = id;
    call->connection = weak_from_this();
    calls_.emplace(id, call);
    flush();
    return true;
}

void Connection::cancel(Call& call) {
    if (closed_ || call.stream_id < 0 || !calls_.contains(call.stream_id)) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
    give_back(call, call.data_received, false);
    flush();
}

void Connection::give_back(Call& call, std::size_t upto, bool send) {
    if (closed_ || call.stream_id < 0 || upto <= call.data_consumed) return;
    // Also counts for the connection when the stream is already closed.
    nghttp2_session_consume(session_, call.stream_id, upto - call.data_consumed);
    call.data_consumed = upto;
    if (send) flush();
}

Call* Connection::find_call(std::int32_t stream_id) {
    auto it = calls_.find(stream_id);
    return it == calls_.end() ? nullptr : it->second.get();
}

// Ends a call for a fault found on our side and tells the server that we stopped listening.
void Connection::fail_call(Call& call, Status status) {
    finish(call, std::move(status));
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
    give_back(call, call.data_received, false);
}

// Takes in received DATA, framed as flag byte, 4-byte big-endian length, message. Each header is
// checked as soon as it is complete, so an oversized message is refused before any room is taken
// for it. A unary call gathers its reply; a stream keeps the bytes as they are, and its consumer
// is told of each piece that completes messages.
void Connection::receive_data(Call& call, const std::uint8_t* data, std::size_t len) {
    const bool streaming = call.kind == CallKind::ServerStreaming;
    if (streaming) call.inbox.insert(call.inbox.end(), data, data + len);
    const std::size_t whole_before = call.inbox_whole;
    while (!call.finished && len > 0) {
        if (!call.in_message) {
            const std::size_t n = std::min(len, call.frame_header.size() - call.frame_header_size);
            std::copy_n(data, n, call.frame_header.data() + call.frame_header_size);
            call.frame_header_size += n;
            data += n;
            len -= n;
            if (call.frame_header_size < call.frame_header.size()) break;
            const std::uint8_t flag = call.frame_header[0];
            const std::size_t length = message_length(call.frame_header.data());
            if (flag == 1) {
                fail_call(call, Status{StatusCode::INTERNAL,
                                       "protocol error: received message with compressed-flag but no grpc-encoding "
                                       "was specified",
                                       std::nullopt});
                return;
            }
            if (flag != 0) {
                fail_call(call, Status{StatusCode::INTERNAL,
                                       "protocol error: received message with invalid compression flag: " +
                                           std::to_string(flag) +
                                           " (valid flags are 0 and 1) while receiving response with status: " +
                                           std::to_string(call.http_status),
                                       std::nullopt});
                return;
            }
            if (length > kMaxReplyMessageBytes) {
                fail_call(call, Status{StatusCode::OUT_OF_RANGE,
                                       "Error, decoded message length too large: found " + std::to_string(length) +
                                           " bytes, the limit is: " + std::to_string(kMaxReplyMessageBytes) + " bytes",
                                       std::nullopt});
                return;
            }
            call.in_message = true;
            call.message_size = length;
            call.message_got = 0;
            // A unary call keeps its first reply message only.
            if (!streaming && !call.reply) call.partial.reserve(length);
        }
        const std::size_t n = std::min(len, call.message_size - call.message_got);
        if (!streaming && !call.reply) call.partial.insert(call.partial.end(), data, data + n);
        call.message_got += n;
        data += n;
        len -= n;
        if (call.message_got < call.message_size) break;
        call.in_message = false;
        call.frame_header_size = 0;
        if (!streaming) {
            if (!call.reply) call.reply = std::exchange(call.partial, {});
        } else {
            // The rest of this piece is what follows the message at the end of the inbox.
            call.inbox_whole = call.inbox.size() - len;
        }
    }
    if (call.inbox_whole != whole_before) notify(call);
}

int Connection::on_begin_headers_callback(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (Call* call = self->find_call(frame->hd.stream_id); call && !call->response_begun) {
        // A 1xx block was followed by the real response: start over.
        call->http_status = 0;
        call->content_type.clear();
    }
    return 0;
}

int Connection::on_header_callback(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                                   const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Call* call = self->find_call(frame->hd.stream_id);
    if (!call) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
        int status = 0;
        std::from_chars(v.data(), v.data() + v.size(), status);
        call->http_status = status;
    } else if (n == "content-type") {
        call->content_type = v;
    } else if (n == "grpc-status") {
        call->grpc_status = std::string(v);
    } else if (n == "grpc-message") {
        call->grpc_message = v;
    }
    return 0;
}

int Connection::on_frame_recv_callback(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    switch (frame->hd.type) {
        case NGHTTP2_SETTINGS:
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self->settings_received_) {
                self->settings_received_ = true;
                if (self->settings_waiter_) self->settings_waiter_(true);
            }
            return 0;
        case NGHTTP2_GOAWAY:
            // Streams up to the last id keep running; new calls go to a new connection.
            self->goaway_ = true;
            return 0;
        case NGHTTP2_HEADERS:
            break;
        default:
            return 0;
    }
    Call* call = self->find_call(frame->hd.stream_id);
    if (!call || call->finished || call->response_begun) return 0;
    if (call->http_status >= 100 && call->http_status < 200) return 0;  // informational: wait for more
    call->response_begun = true;
    const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ends_stream || call->grpc_status) return 0;  // Trailers-Only: settled when the stream closes
    if (call->http_status != 200) {
        self->fail_call(*call, status_of_http(call->http_status));
        return 0;
    }
    if (!is_grpc_content_type(call->content_type)) {
        self->fail_call(*call,
                        Status{StatusCode::UNKNOWN, "Invalid content-type: " + call->content_type, std::nullopt});
        return 0;
    }
    if (call->kind == CallKind::ServerStreaming) {
        call->ready.opened = true;
        notify(*call);
    }
    return 0;
}

int Connection::on_data_chunk_recv_callback(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                                            size_t len, void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    Call* call = self->find_call(stream_id);
    if (!call || call->finished) {
        // Nobody will take these bytes; the connection's window must not shrink for them.
        nghttp2_session_consume(self->session_, stream_id, len);
        if (call) {
            call->data_received += len;
            call->data_consumed += len;
        }
        return 0;
    }
    self->receive_data(*call, data, len);
    call->data_received += len;
    // A unary reply is held whole until the call ends, bounded by the message size limit.
    if (call->kind == CallKind::Unary || call->finished) self->give_back(*call, call->data_received, false);
    return 0;
}

int Connection::on_stream_close_callback(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    auto it = self->calls_.find(stream_id);
    if (it == self->calls_.end()) return 0;
    auto call = std::move(it->second);
    self->calls_.erase(it);
    // The stream is over: what its consumer has not taken yet no longer holds the peer back.
    self->give_back(*call, call->data_received, false);
    if (call->finished) return 0;
    if (call->grpc_status) {
        Status status = status_of_trailers(*call->grpc_status, percent_decode(call->grpc_message));
        if (status.code == StatusCode::OK && (call->in_message || call->frame_header_size > 0))
            status = Status{StatusCode::INTERNAL, "Received an incomplete message", std::nullopt};
        finish(*call, std::move(status));
    } else if (error_code != NGHTTP2_NO_ERROR) {
        finish(*call, status_of_reset(error_code));
    } else if (call->http_status != 0 && call->http_status != 200) {
        finish(*call, status_of_http(call->http_status));
    } else {
        finish(*call, Status{StatusCode::UNKNOWN, "The server ended the call without a status", std::nullopt});
    }
    return 0;
}

int Connection::on_frame_not_send_callback(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code,
                                           void* user_data) {
    auto* self = static_cast<Connection*>(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (Call* call = self->find_call(frame->hd.stream_id))
        finish(*call,
               Status{StatusCode::UNAVAILABLE,
                      std::string("The request could not be sent: ") + nghttp2_strerror(lib_error_code), std::nullopt});
    return 0;
}

ssize_t Connection::body_read_callback(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                                       nghttp2_data_source* source, void*) {
    auto* call = static_cast<Call*>(source->ptr);
    const std::size_t n = std::min(length, call->body.size() - call->body_sent);
    std::copy_n(call->body.data() + call->body_sent, n, buf);
    call->body_sent += n;
    if (call->body_sent == call->body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------------------------------------
// ChannelCore
// ---------------------------------------------------------------------------------------------

void ChannelCore::submit(std::shared_ptr<Call> call) {
    if (connection_ && connection_->usable() && connection_->start(call)) return;
    waiting_calls_.push_back(std::move(call));
    ensure_connecting();
}

void ChannelCore::when_connected(Completion<bool> done) {
    if (connection_ && connection_->usable()) {
        done(true);
        return;
    }
    waiting_connects_.push_back(std::move(done));
    ensure_connecting();
}

void ChannelCore::ensure_connecting() {
    if (connecting_) return;
    connecting_ = true;
    // co_spawn starts the coroutine through a post: it never runs here, under the lock. The
    // set-up runs on a strand of its own, which its timer shares (see Connection::open).
    asio::co_spawn(asio::make_strand(home_->executor()), reconnect(), asio::detached);
}

awaitable<void> ChannelCore::reconnect() {
    auto self = shared_from_this();
    auto opened = co_await Connection::open(home_, host_, port_, host_ + ":" + port_, options_.connect_timeout);
    std::lock_guard lock(home_->mutex());
    connecting_ = false;
    auto calls = std::exchange(waiting_calls_, {});
    auto connects = std::exchange(waiting_connects_, {});
    if (opened) {
        connection_ = std::move(*opened);
        for (auto& done : connects) done(true);
        for (auto& call : calls) {
            if (!connection_->usable() || !connection_->start(call)) {
                finish(*call, Status{StatusCode::UNAVAILABLE, kTransportError, "the new connection closed at once"});
            }
        }
    } else {
        for (auto& done : connects) done(false);
        for (auto& call : calls)
            finish(*call, Status{StatusCode::UNKNOWN, std::string("Service was not ready: ") + kTransportError,
                                 opened.error()});
    }
}

void ChannelCore::take_batch(const std::shared_ptr<Call>& call, Completion<Batch> done) {
    // The consumer asks again only once it has taken every message of the last batch.
    if (auto connection = call->connection.lock()) connection->give_back(*call, call->data_handed, true);
    if (has_ready(*call))
        hand_over(*call, done);
    else
        call->waiter = std::move(done);
}

void ChannelCore::abandon(const std::shared_ptr<Call>& call) {
    if (call->finished) return;
    if (auto connection = call->connection.lock()) connection->cancel(*call);
    finish(*call, Status{StatusCode::CANCELLED, "The call was cancelled", std::nullopt});
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// ServerStream and Channel
// ---------------------------------------------------------------------------------------------

using detail::Call;
using detail::CallKind;
using detail::ChannelCore;

ServerStream::ServerStream(std::shared_ptr<ChannelCore> core, std::shared_ptr<Call> call)
    : core_(std::move(core)), call_(std::move(call)) {}
ServerStream::ServerStream(ServerStream&&) noexcept = default;
ServerStream& ServerStream::operator=(ServerStream&& other) noexcept {
    if (this != &other) {
        ServerStream dropped(std::move(*this));
        core_ = std::move(other.core_);
        call_ = std::move(other.call_);
    }
    return *this;
}

ServerStream::~ServerStream() { cancel(); }

void ServerStream::cancel() {
    if (!core_ || !call_ || call_->outcome) return;
    call_->outcome = Status{StatusCode::CANCELLED, "The call was cancelled", std::nullopt};
    call_->taking = {};
    call_->taken = 0;
    call_->end_after_taking.reset();
    // Posted rather than locked here: a stream may be dropped wherever its owner is destroyed.
    asio::post(core_->home()->executor(), [core = core_, call = call_] {
        std::lock_guard lock(core->home()->mutex());
        core->abandon(call);
    });
}

awaitable<Expected<std::optional<Bytes>, Status>> ServerStream::next() {
    auto core = core_;
    auto call = call_;
    for (;;) {
        if (call->outcome) {
            if (call->outcome->code == StatusCode::OK) co_return std::optional<Bytes>{};
            co_return Unexpected(*call->outcome);
        }
        if (call->taken < call->taking.size()) {
            // The framing was checked as the bytes came: a whole message follows its header.
            const std::uint8_t* header = call->taking.data() + call->taken;
            const std::size_t length = detail::message_length(header);
            Bytes message(header + 5, header + 5 + length);
            call->taken += 5 + length;
            if (call->taken == call->taking.size()) {
                call->taking = {};
                call->taken = 0;
            }
            co_return std::optional<Bytes>(std::move(message));
        }
        if (call->end_after_taking) {
            call->outcome = std::exchange(call->end_after_taking, std::nullopt);
            continue;
        }
        detail::take_in(*call, co_await core->next_batch(call));
    }
}

namespace {

struct Endpoint {
    std::string host;
    std::string port;
};

// "http://host:port[/]", the host a name, an IPv4 address or a bracketed IPv6 address.
std::optional<Endpoint> parse_endpoint(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    if (url.ends_with('/')) url.remove_suffix(1);
    if (url.empty() || url.find('/') != std::string_view::npos) return std::nullopt;
    Endpoint endpoint;
    std::string_view rest;
    if (url.front() == '[') {
        const auto close = url.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        endpoint.host = url.substr(1, close - 1);
        rest = url.substr(close + 1);
    } else {
        const auto colon = url.rfind(':');
        endpoint.host = url.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : url.substr(colon);
    }
    if (rest.empty()) {
        endpoint.port = "80";
    } else {
        if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
        endpoint.port = rest.substr(1);
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(endpoint.port.data(), endpoint.port.data() + endpoint.port.size(), port);
        if (ec != std::errc{} || end != endpoint.port.data() + endpoint.port.size() || port == 0 || port > 65535)
            return std::nullopt;
    }
    if (endpoint.host.empty()) return std::nullopt;
    return endpoint;
}

}  // namespace

Channel::Channel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
Channel::~Channel() = default;

const std::string& Channel::endpoint() const { return core_->endpoint(); }

awaitable<Expected<std::shared_ptr<Channel>, std::string>> Channel::connect(asio::any_io_executor executor,
                                                                            std::string endpoint_url,
                                                                            ChannelOptions options) {
    auto endpoint = parse_endpoint(endpoint_url);
    if (!endpoint) co_return Unexpected(std::string(kTransportError));
    // The connection's reads and writes run on `executor`; callers resume on their own executors.
    auto core = std::make_shared<ChannelCore>(std::move(executor), std::move(endpoint_url), std::move(endpoint->host),
                                              std::move(endpoint->port), options);
    auto when_connected = [core](detail::Completion<bool> done) mutable { core->when_connected(std::move(done)); };
    const bool connected = co_await detail::locked<bool>(core->home(), std::move(when_connected));
    if (!connected) co_return Unexpected(std::string(kTransportError));
    co_return std::shared_ptr<Channel>(new Channel(std::move(core)));
}

awaitable<Expected<Bytes, Status>> Channel::unary(std::string path, Bytes body) {
    auto core = core_;
    auto call = std::make_shared<Call>(CallKind::Unary, std::move(path), std::move(body));
    auto batch = co_await core->start_and_wait(call);
    while (!batch.finished) batch = co_await core->next_batch(call);
    call->outcome = batch.finished;
    if (batch.finished->code != StatusCode::OK) co_return Unexpected(std::move(*batch.finished));
    co_return std::move(batch.reply);
}

awaitable<Expected<ServerStream, Status>> Channel::server_streaming(std::string path, Bytes body) {
    auto core = core_;
    auto call = std::make_shared<Call>(CallKind::ServerStreaming, std::move(path), std::move(body));
    auto batch = co_await core->start_and_wait(call);
    // Without a response, the end that came is the call's failure to open (or, OK, a stream
    // that ends at once).
    if (!batch.opened && batch.finished && batch.finished->code != StatusCode::OK) {
        call->outcome = batch.finished;
        co_return Unexpected(std::move(*batch.finished));
    }
    detail::take_in(*call, std::move(batch));
    co_return ServerStream(std::move(core), std::move(call));
}

}  // namespace halven::grpc
