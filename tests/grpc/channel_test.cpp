/*
 * Tests Channel, a gRPC client over HTTP/2, through its unary and server-streaming calls. Three
 * kinds of server are used: RawHttp2Server, which sends scripted frames so malformed replies can
 * be produced; ScriptedServer, which answers with a grpc++ server; and ServerProcess, which runs
 * that server in a child process that can be killed. Messages are protobuf-encoded by hand with
 * varint and text_field. Runtime.run drives each coroutine to completion. The tests check request
 * headers, how bad or error replies map to statuses, the 4 MiB message limit, flow control under a
 * paused reader, connection failures and timeouts, reconnecting after GOAWAY or a dead server, and
 * concurrent calls.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <span>

#include <nghttp2/nghttp2.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/status_text.hpp"
#include "platform/grpc/channel.hpp"
#include "tests/grpc/raw_http2_server.hpp"
#include "tests/grpc/runtime.hpp"
#include "tests/grpc/scripted_server.hpp"

// Passed to posix_spawn so the child server inherits this process's environment.
extern char** environ;

namespace halven::grpc {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::frame_of_length;
using testing::RawHttp2Server;
using testing::RawReply;
using testing::RawRequest;
using testing::Runtime;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

// gRPC method paths of the form /package.Service/Method. List serves as the unary target and
// StatusUpdates as the streaming one.
const std::string kList = "/halven.cli.Config/List";
const std::string kStatusUpdates = "/halven.cli.Listener/StatusUpdates";

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Messages are written by hand here: this binary also holds the libprotobuf types of the test
// server, whose names are those of the application's own message types.
std::string varint(std::uint64_t value) {
    std::string out;
    // Base-128 varint: seven bits at a time, lowest first, with the high bit set on every byte but
    // the last. For example, 300 gives 0xAC 0x02.
    for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7F) | 0x80);
    out += static_cast<char>(value);
    return out;
}

// A length-delimited field with a number below 16.
std::string text_field(int number, const std::string& value) {
    // The tag byte is the field number shifted left by 3, ORed with wire type 2. It fits in one
    // byte only while the number is below 16; for example, field 2 gives 0x12. The varint length
    // follows.
    return static_cast<char>(number << 3 | 2) + varint(value.size()) + value;
}

// A framed Selector whose `ids` holds `id` (the empty message for an empty id).
Bytes selector_body(const std::string& id) { return frame(to_bytes(id.empty() ? "" : text_field(2, id))); }

std::shared_ptr<Channel> connect(Runtime& runtime, const std::string& endpoint) {
    // Throws on failure, so a test whose setup cannot connect stops with the channel's error text.
    auto channel = runtime.run(Channel::connect(runtime.executor(), endpoint));
    if (!channel) throw std::runtime_error("connect failed: " + channel.error());
    return *channel;
}

// All messages of a stream until its end, and how it ended.
struct Drained {
    std::vector<std::string> messages;
    Status end;
};

// Reads until next returns an error, which is stored as end, or an empty optional, which is a
// normal end. In the normal case end keeps its default, which the tests expect to have code OK.
awaitable<Drained> drain(ServerStream stream) {
    Drained drained;
    for (;;) {
        auto next = co_await stream.next();
        if (!next) {
            drained.end = next.error();
            co_return drained;
        }
        if (!*next) co_return drained;
        drained.messages.push_back(to_string(**next));
    }
}

// --- Requests ---------------------------------------------------------------------------------

TEST(ChannelRequests, CarryTheGrpcHeadersAndTheFramedBodyAsGiven) {
    // The reply is one empty framed message with the server's default headers and trailers, so the
    // call succeeds and only the request is examined.
    Runtime runtime;
    RawHttp2Server server([](const RawRequest&) {
        RawReply reply;
        reply.data = frame({});
        return reply;
    });
    auto channel = connect(runtime, server.endpoint());
    const Bytes body = selector_body("ab");
    ASSERT_TRUE(runtime.run(channel->unary(kList, body)));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RawRequest& request = requests[0];
    EXPECT_EQ(request.header(":method"), "POST");
    EXPECT_EQ(request.header(":scheme"), "http");
    EXPECT_EQ(request.header(":path"), kList);
    // The authority must be the host and port taken from the endpoint URL.
    EXPECT_EQ(request.header(":authority"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(request.header("te"), "trailers");
    EXPECT_EQ(request.header("content-type"), "application/grpc");
    EXPECT_FALSE(request.header("user-agent").empty());
    // HTTP/2 requires pseudo-headers before regular ones, so the first header name must begin with
    // a colon.
    EXPECT_EQ(request.headers.front().first.front(), ':') << "pseudo-headers come first";
    EXPECT_EQ(request.body, body);
}

// --- Replies the transport itself must judge ---------------------------------------------------

struct ReplyCase {
    const char* name;
    // The scripted reply that the raw server sends for this case.
    RawReply reply;
    StatusCode code;
    std::string message;  // exact when not empty
};

// Sets only the body; headers and trailers keep RawReply's defaults.
RawReply with_data(Bytes data) {
    RawReply reply;
    reply.data = std::move(data);
    return reply;
}

TEST(ChannelReplies, AreCheckedAndMappedToStatuses) {
    // Dropping the last byte leaves the 5-byte prefix declaring 5 payload bytes with only 4
    // following.
    Bytes truncated = frame(to_bytes("hello"));
    truncated.pop_back();
    // The limit is 4194304 bytes (4 × 1024 × 1024). Case three sends one byte more, and the
    // message text gives both numbers.
    std::vector<ReplyCase> cases = {
        {"compressed flag 1", with_data(frame(to_bytes("x"), 1)), StatusCode::INTERNAL,
         "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
        {"compressed flag 2", with_data(frame(to_bytes("x"), 2)), StatusCode::INTERNAL,
         "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1) while "
         "receiving response with status: 200"},
        {"one byte over the limit", with_data(frame_of_length(4194305)), StatusCode::OUT_OF_RANGE,
         "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
        {"no message", RawReply{}, StatusCode::INTERNAL, "Missing response message."},
        {"a truncated message", with_data(truncated), StatusCode::INTERNAL, ""},
        {"grpc status with percent-encoded message",
         RawReply{.trailers = testing::Headers{{"grpc-status", "5"}, {"grpc-message", "not %22here%22%0A%E2%98%BA"}}},
         StatusCode::NOT_FOUND, "not \"here\"\n\xE2\x98\xBA"},
        {"trailers-only error",
         RawReply{.headers = {{":status", "200"},
                              {"content-type", "application/grpc"},
                              {"grpc-status", "7"},
                              {"grpc-message", "no"}},
                  .trailers = std::nullopt},
         StatusCode::PERMISSION_DENIED, "no"},
        {"HTTP 503 without grpc-status", RawReply{.headers = {{":status", "503"}}, .trailers = std::nullopt},
         StatusCode::UNAVAILABLE, "Received http2 header with status: 503"},
        {"HTTP 404 with a body",
         RawReply{.headers = {{":status", "404"}, {"content-type", "text/html"}},
                  .data = to_bytes("<html>"),
                  .trailers = std::nullopt},
         StatusCode::UNIMPLEMENTED, ""},
        {"grpc-status wins over the HTTP status",
         RawReply{.headers = {{":status", "503"}, {"content-type", "application/grpc"}, {"grpc-status", "10"}},
                  .trailers = std::nullopt},
         StatusCode::ABORTED, ""},
        {"wrong content type",
         RawReply{.headers = {{":status", "200"}, {"content-type", "text/html"}}, .data = frame(to_bytes("x"))},
         StatusCode::UNKNOWN, "Invalid content-type: text/html"},
        {"data without trailers", RawReply{.data = frame(to_bytes("x")), .trailers = std::nullopt}, StatusCode::UNKNOWN,
         ""},
        {"stream refused", RawReply{.headers = {}, .reset = NGHTTP2_REFUSED_STREAM}, StatusCode::UNAVAILABLE, ""},
        {"reset after headers", RawReply{.reset = NGHTTP2_ENHANCE_YOUR_CALM}, StatusCode::RESOURCE_EXHAUSTED, ""},
    };
    Runtime runtime;
    std::size_t index = 0;
    // The handler reads index by reference, so each call gets the case the loop is on. This holds
    // because the calls run one after another.
    RawHttp2Server server([&](const RawRequest&) { return cases.at(index).reply; });
    auto channel = connect(runtime, server.endpoint());
    for (index = 0; index < cases.size(); ++index) {
        const ReplyCase& c = cases[index];
        auto result = runtime.run(channel->unary(kList, selector_body("")));
        // Every case must fail; none may be taken as a valid reply.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code, c.code) << c.name << ": " << status_text(result.error());
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message, c.message) << c.name;
        }
    }
    // All these failures are per call, so the channel must keep using its single connection
    // throughout.
    EXPECT_EQ(server.connections(), 1) << "call failures leave the connection in use";
}

TEST(ChannelReplies, AcceptAMessageOfExactlyTheLimitAndMessagesSplitAcrossDataFrames) {
    Runtime runtime;
    // Atomic because the handler runs on the server's thread while the test thread changes it.
    std::atomic<int> which{0};
    RawHttp2Server server([&](const RawRequest&) {
        RawReply reply;
        if (which == 0) {
            // A message of exactly the limit must be accepted, in contrast with the one-over case
            // above.
            reply.data = frame_of_length(4194304);
        } else {
            reply.data = frame(to_bytes("split into tiny pieces"));
            // DATA frames of 3 bytes split even the 5-byte length prefix across frames.
            reply.chunk = 3;
        }
        return reply;
    });
    auto channel = connect(runtime, server.endpoint());
    auto big = runtime.run(channel->unary(kList, selector_body("")));
    ASSERT_TRUE(big) << status_text(big.error());
    EXPECT_EQ(big->size(), 4194304u);
    which = 1;
    auto small = runtime.run(channel->unary(kList, selector_body("")));
    ASSERT_TRUE(small) << status_text(small.error());
    EXPECT_EQ(to_string(*small), "split into tiny pieces");
}

TEST(ChannelStreams, DeliverEachMessageInOrderWhateverTheDataFrameBoundaries) {
    Runtime runtime;
    RawHttp2Server server([](const RawRequest&) {
        RawReply reply;
        // The empty middle message must come through as an empty message, not be read as the end
        // of the stream.
        for (const char* m : {"one", "", "three"}) {
            const Bytes f = frame(to_bytes(m));
            reply.data.insert(reply.data.end(), f.begin(), f.end());
        }
        // Chunks of 4 bytes put frame boundaries inside both the prefixes and the payloads.
        reply.chunk = 4;
        return reply;
    });
    auto channel = connect(runtime, server.endpoint());
    auto stream = runtime.run(channel->server_streaming(kStatusUpdates, selector_body("")));
    ASSERT_TRUE(stream) << status_text(stream.error());
    auto drained = runtime.run(drain(std::move(*stream)));
    EXPECT_EQ(drained.messages, (std::vector<std::string>{"one", "", "three"}));
    EXPECT_EQ(drained.end.code, StatusCode::OK);
}

TEST(ChannelStreams, FailAtTheFirstBadFrameAfterTheGoodMessages) {
    Runtime runtime;
    RawHttp2Server server([](const RawRequest&) {
        RawReply reply;
        reply.data = frame(to_bytes("fine"));
        // An over-limit frame after a good one: the good message is delivered first, then the
        // stream ends with OUT_OF_RANGE.
        const Bytes big = frame_of_length(4194305);
        reply.data.insert(reply.data.end(), big.begin(), big.end());
        return reply;
    });
    auto channel = connect(runtime, server.endpoint());
    auto stream = runtime.run(channel->server_streaming(kStatusUpdates, selector_body("")));
    ASSERT_TRUE(stream);
    auto drained = runtime.run(drain(std::move(*stream)));
    EXPECT_EQ(drained.messages, (std::vector<std::string>{"fine"}));
    EXPECT_EQ(drained.end.code, StatusCode::OUT_OF_RANGE);
}

TEST(ChannelStreams, DroppingAnUnfinishedStreamCancelsItOnTheServer) {
    Runtime runtime;
    RawHttp2Server server([](const RawRequest&) {
        RawReply reply;
        reply.data = frame(to_bytes("first"));
        // Keeps the stream open so that destroying it on the client is the only way it can end.
        reply.hold_open = true;
        return reply;
    });
    auto channel = connect(runtime, server.endpoint());
    {
        // The stream lives only in this block; leaving the block destroys it before it has
        // finished.
        auto stream = runtime.run(channel->server_streaming(kStatusUpdates, selector_body("")));
        ASSERT_TRUE(stream);
        auto first = runtime.run(stream->next());
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(to_string(**first), "first");
    }
    // The cancel reaches the server asynchronously, so this polls for up to 5 s (250 × 20 ms).
    for (int i = 0; i < 250 && server.resets().empty(); ++i) std::this_thread::sleep_for(20ms);
    // Exactly one reset, with code CANCEL.
    EXPECT_EQ(server.resets(), (std::vector<std::uint32_t>{NGHTTP2_CANCEL}));
}

// A server that floods one stream with messages of `size` bytes for as long as flow control lets it.
RawReply endless_messages(std::size_t size) {
    RawReply reply;
    reply.data = frame(Bytes(size, 'x'));
    // The server keeps resending the frame for as long as flow control allows.
    reply.endless = true;
    return reply;
}

// Polls until `value()` has not grown for `quiet` or has passed `bound`; returns the last value.
std::size_t settled(const std::function<std::size_t()>& value, std::size_t bound, std::chrono::milliseconds quiet = 1s,
                    std::chrono::seconds limit = 20s) {
    // Hard deadline, so a value that keeps growing cannot hang the test.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::size_t last = value();
    auto last_change = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = value();
        // Past the bound the test has already failed, so there is no point waiting for quiet.
        if (now > bound) return now;
        if (now != last) {
            last = now;
            last_change = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_change >= quiet) {
            break;
        }
    }
    return last;
}

// Heap bytes in use in this process, over every arena and the blocks mapped on their own.
std::size_t heap_in_use() {
    // In glibc's mallinfo2, uordblks counts bytes in allocated arena chunks and hblkhd counts
    // bytes in separately mmapped blocks; their sum is the heap in use.
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// What a reader that takes nothing may leave the server to send: one stream window (8 MiB) and
// a little; and what the channel may hold for it in memory, a small multiple of that.
constexpr std::size_t kHeldBackBound = 12 * 1024 * 1024;
// 24 MiB is twice the held-back bound, leaving room for the channel's buffers and bookkeeping.
constexpr std::size_t kHeldInMemoryBound = 24 * 1024 * 1024;

TEST(ChannelStreams, AReaderThatTakesNothingHoldsTheServerBackInLittleMemoryAndReleasesItWhenItReadsOn) {
    // Small messages are the hard case: the memory held must not grow with their number.
    for (const std::size_t size : {std::size_t{0}, std::size_t{19}, std::size_t{1019}}) {
        SCOPED_TRACE("messages of " + std::to_string(size) + " bytes");
        Runtime runtime;
        RawHttp2Server server([size](const RawRequest&) { return endless_messages(size); });
        auto channel = connect(runtime, server.endpoint());
        // Measured before the stream opens, so that held counts only what the stream buffers.
        const std::size_t heap_before = heap_in_use();
        auto stream = runtime.run(channel->server_streaming(kStatusUpdates, selector_body("")));
        ASSERT_TRUE(stream) << status_text(stream.error());
        // Reading one message shows the stream is flowing before the reader pauses.
        auto first = runtime.run(stream->next());
        ASSERT_TRUE(first && *first);

        // Data_sent stops growing once the server is blocked by flow control; settled returns that
        // level.
        const std::size_t paused = settled([&] { return server.data_sent(); }, kHeldBackBound);
        EXPECT_LE(paused, kHeldBackBound) << "the server was not held back while the reader paused";
        // The min guards against unsigned underflow if the heap has shrunk since the first
        // measurement.
        const std::size_t held = heap_in_use() - std::min(heap_in_use(), heap_before);
        EXPECT_LE(held, kHeldInMemoryBound) << "held in memory for " << paused << " bytes received";

        // Reading on opens the window again: the server gets to send well past the first window,
        // and every message comes whole.
        auto read_many = [size](ServerStream& s, std::size_t n) -> awaitable<std::size_t> {
            std::size_t got = 0;
            for (; got < n; ++got) {
                auto next = co_await s.next();
                if (!next || !*next || (*next)->size() != size) break;
            }
            co_return got;
        };
        // Three times the number of whole frames sent while paused, plus three. For example, with
        // size 1019 and 8388608 bytes paused, 8388608 / 1024 + 1 = 8193, and × 3 gives 24579
        // messages.
        const std::size_t wanted = 3 * (paused / (size + 5) + 1);
        // Reading stops at the first error, the end of the stream or a wrong size, so the count
        // equals wanted only if every message arrives whole.
        EXPECT_EQ(runtime.run(read_many(*stream, wanted), 120s), wanted);
        // More than twice the paused amount shows that the window reopened as the reader consumed
        // messages.
        EXPECT_GT(server.data_sent(), 2 * paused);
    }
}

// --- Connection -------------------------------------------------------------------------------

TEST(ChannelConnection, ARefusedConnectionFailsAtOnceWithTransportError) {
    Runtime runtime;
    boost::asio::io_context io;
    // Binding to port 0 gets a free port; closing the acceptor leaves it with no listener, so
    // connecting is refused.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    const auto started = std::chrono::steady_clock::now();
    auto channel = runtime.run(Channel::connect(runtime.executor(), "http://127.0.0.1:" + std::to_string(port)));
    ASSERT_FALSE(channel);
    // Connection failures are reported with this fixed text rather than the underlying socket
    // error.
    EXPECT_EQ(channel.error(), "transport error");
    // A refused connection must fail quickly, not wait out a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A peer that takes the TCP connection and then says nothing: no SETTINGS, no close.
class SilentListener {
public:
    // Accepts a single connection and keeps the socket in accepted_, so the peer stays connected
    // but silent. The io_context runs on its own thread.
    SilentListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        acceptor_.async_accept([this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
            if (!ec) accepted_.push_back(std::move(socket));
        });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SilentListener() {
        // Stopping the io_context first lets run return, so the join does not wait forever.
        io_.stop();
        thread_.join();
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<boost::asio::ip::tcp::socket> accepted_;
    std::thread thread_;
};

TEST(ChannelConnection, APeerThatNeverSendsItsSettingsFailsWithTransportErrorWithinTheLimit) {
    Runtime runtime;
    SilentListener silent;
    const auto started = std::chrono::steady_clock::now();
    auto channel = runtime.run(
        Channel::connect(runtime.executor(), silent.endpoint(), ChannelOptions{.connect_timeout = 300ms}), 15s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error(), "transport error");
    // At least 250 ms shows the channel waited for the timeout rather than failing at once; the
    // margin below 300 ms allows for timer slack.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
}

TEST(ChannelConnection, AnEndpointThatIsNotAnHttpUrlFailsWithTransportError) {
    Runtime runtime;
    for (const char* endpoint : {"", "127.0.0.1:80", "https://127.0.0.1:1", "http://", "http://127.0.0.1:x",
                                 "http://127.0.0.1:70000", "http://127.0.0.1:1/path"}) {
        auto channel = runtime.run(Channel::connect(runtime.executor(), endpoint));
        ASSERT_FALSE(channel) << endpoint;
        EXPECT_EQ(channel.error(), "transport error") << endpoint;
    }
}

TEST(ChannelConnection, AfterGoawayTheNextCallOpensANewConnection) {
    Runtime runtime;
    RawHttp2Server server([](const RawRequest&) {
        RawReply reply;
        reply.data = frame(to_bytes("ok"));
        // The server sends GOAWAY after each reply, so each of the three calls needs a new
        // connection.
        reply.goaway_after = true;
        return reply;
    });
    auto channel = connect(runtime, server.endpoint());
    for (int i = 0; i < 3; ++i) {
        auto reply = runtime.run(channel->unary(kList, selector_body("")));
        ASSERT_TRUE(reply) << i << ": " << status_text(reply.error());
        EXPECT_EQ(to_string(*reply), "ok");
    }
    EXPECT_EQ(server.connections(), 3);
}

TEST(ChannelConnection, ACallOnAChannelWhoseServerIsGoneIsNotReady) {
    Runtime runtime;
    auto server = std::make_unique<ScriptedServer>(
        [](const std::string&, const std::string&) { return ScriptedAnswer{.replies = {""}}; });
    auto channel = connect(runtime, server->endpoint());
    ASSERT_TRUE(runtime.run(channel->unary(kList, selector_body(""))));
    // Destroying the server closes it while the channel still holds its connection.
    server.reset();
    // The server's GOAWAY or the closed socket may reach us before or during this call.
    Expected<Bytes, Status> reply = runtime.run(channel->unary(kList, selector_body("")));
    // Depending on timing, a call may still succeed or fail with another code, so up to three more
    // calls are made until an UNKNOWN error appears.
    for (int i = 0; i < 3 && (reply || reply.error().code != StatusCode::UNKNOWN); ++i)
        reply = runtime.run(channel->unary(kList, selector_body("")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, StatusCode::UNKNOWN);
    EXPECT_EQ(reply.error().message, "Service was not ready: transport error");
    // Source carries the underlying cause alongside the status.
    EXPECT_TRUE(reply.error().source.has_value());
}

// --- Against grpc++ ---------------------------------------------------------------------------

TEST(ChannelWithGrpcServer, ReturnsStatusCodesAndMessagesByteForByte) {
    // Standard gRPC codes paired with messages holding whitespace, multi-byte UTF-8, quotes, a
    // backslash, empty text and a percent sign. These check that grpc-message round-trips byte for
    // byte.
    const std::vector<std::pair<int, std::string>> statuses = {
        {2, "test status message"},
        {2, "\t\ntest with whitespace\r\nand Unicode BMP \xE2\x98\xBA and non-BMP \xF0\x9F\x98\x88\t\n"},
        {3, "a \"quoted\" word and a back\\slash"},
        {9, " leading and trailing blanks "},
        {5, ""},
        {16, "100% sure"},
    };
    // Atomic because the server's handler reads it from another thread.
    std::atomic<std::size_t> index{0};
    ScriptedServer server([&](const std::string&, const std::string&) {
        const auto& [code, message] = statuses.at(index);
        return ScriptedAnswer{.code = code, .message = message};
    });
    Runtime runtime;
    auto channel = connect(runtime, server.endpoint());
    for (index = 0; index < statuses.size(); ++index) {
        const auto& [code, message] = statuses[index];
        auto reply = runtime.run(channel->unary(kList, selector_body("")));
        ASSERT_FALSE(reply) << message;
        // The status must match exactly, including an empty source.
        EXPECT_EQ(reply.error(), (Status{static_cast<StatusCode>(code), message, std::nullopt}));
    }
}

TEST(ChannelWithGrpcServer, AnUnknownServiceOrMethodIsUnimplemented) {
    // With the Config service unregistered, List is unknown; Nothing is an unknown method on a
    // registered service.
    ScriptedServer server([](const std::string&, const std::string&) { return ScriptedAnswer{.replies = {""}}; },
                          {.serve_config = false});
    Runtime runtime;
    auto channel = connect(runtime, server.endpoint());
    for (const char* path : {"/halven.cli.Config/List", "/halven.cli.Listener/Nothing"}) {
        auto reply = runtime.run(channel->unary(path, selector_body("")));
        ASSERT_FALSE(reply) << path;
        EXPECT_EQ(reply.error().code, StatusCode::UNIMPLEMENTED) << path;
    }
    // A streaming call that fails before any message fails to open, rather than yielding a stream
    // that then ends.
    auto stream = runtime.run(channel->server_streaming("/halven.cli.Config/Watch", selector_body("")));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().code, StatusCode::UNIMPLEMENTED);
}

TEST(ChannelWithGrpcServer, CarriesALargeReplyThroughFlowControl) {
    // 3 MiB of patterned bytes: far beyond the initial HTTP/2 window of 65535 bytes, so window
    // updates are needed, yet under the 4 MiB message limit.
    std::string data(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    // The multi-byte varint length makes this a valid message with a 3 MiB field 1.
    const Bytes encoded = to_bytes(text_field(1, data));  // ConfigData.data
    ScriptedServer server(
        [&](const std::string&, const std::string&) { return ScriptedAnswer{.replies = {to_string(encoded)}}; });
    Runtime runtime;
    auto channel = connect(runtime, server.endpoint());
    auto reply = runtime.run(channel->unary("/halven.cli.Config/Export", selector_body("")));
    ASSERT_TRUE(reply) << status_text(reply.error());
    EXPECT_EQ(*reply, encoded);
}

TEST(ChannelWithGrpcServer, StreamsEndNormallyOrWithTheServersStatus) {
    struct Case {
        std::vector<std::string> messages;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"a", "b", "c"}, 0, ""},
        {{}, 0, ""},
        {{"a", "b"}, 10, "stopped \"here\""},
    };
    std::atomic<std::size_t> index{0};
    ScriptedServer server([&](const std::string&, const std::string&) {
        const Case& c = cases.at(index);
        std::vector<std::string> replies;
        for (const auto& id : c.messages) replies.push_back(text_field(1, id));  // ConnectionStatusUpdate.id
        // Code 0 is OK; a nonzero code ends the stream with that status after the listed messages.
        return ScriptedAnswer{.replies = replies, .code = c.code, .message = c.message, .delay = 5ms};
    });
    Runtime runtime;
    auto channel = connect(runtime, server.endpoint());
    for (index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        auto stream = runtime.run(channel->server_streaming(kStatusUpdates, selector_body("")));
        ASSERT_TRUE(stream) << index;
        auto drained = runtime.run(drain(std::move(*stream)));
        std::vector<std::string> expected;
        for (const auto& id : c.messages) expected.push_back(text_field(1, id));
        EXPECT_EQ(drained.messages, expected) << index;
        // The three cases end with three messages and OK, no messages and OK, and two messages and
        // then ABORTED with a quoted message.
        EXPECT_EQ(drained.end, (Status{static_cast<StatusCode>(c.code), c.message, std::nullopt})) << index;
    }
}

TEST(ChannelWithGrpcServer, AStreamThatFailsBeforeAnyMessageFailsToOpen) {
    ScriptedServer server([](const std::string&, const std::string&) {
        return ScriptedAnswer{.code = 5, .message = "no such connection"};
    });
    Runtime runtime;
    auto channel = connect(runtime, server.endpoint());
    auto stream = runtime.run(channel->server_streaming(kStatusUpdates, selector_body("")));
    ASSERT_FALSE(stream);
    // NOT_FOUND is code 5, the code the scripted answer gives.
    EXPECT_EQ(stream.error(), (Status{StatusCode::NOT_FOUND, "no such connection", std::nullopt}));
}

TEST(ChannelWithGrpcServer, ASlowCallDoesNotHoldUpOthers) {
    ScriptedServer server([](const std::string& method, const std::string&) {
        // Only List is delayed, by 1500 ms; every other method answers at once.
        return ScriptedAnswer{.replies = {""}, .delay = method == "List" ? 1500ms : 0ms};
    });
    Runtime runtime;
    auto channel = connect(runtime, server.endpoint());
    std::atomic<bool> slow_done{false};
    auto slow = std::async(std::launch::async, [&] {
        auto reply = runtime.run(channel->unary(kList, selector_body("")));
        slow_done = true;
        return reply.has_value();
    });
    // Gives the slow call 100 ms to reach the server before the fast calls start.
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime.run(channel->unary("/halven.cli.Config/GetTags", frame({}))));
    // All five fast calls must have finished while List was still inside its 1500 ms delay.
    EXPECT_FALSE(slow_done) << "the fast calls finished while the slow one was still running";
    EXPECT_TRUE(slow.get());
}

TEST(ChannelWithGrpcServer, TwoHundredConcurrentCallsEachGetTheirOwnReply) {
    // The server answers each List with one record whose id is the first id it was asked for.
    ScriptedServer server([](const std::string&, const std::string& request) {
        // Skips the tag byte and the one-byte length. This works only for ids shorter than 128
        // bytes; "call-199" has 8.
        const std::string id = request.substr(2);  // the request is one short `ids` field
        // Records with field 1 holding a Record whose field 1 is the id.
        return ScriptedAnswer{.replies = {text_field(1, text_field(1, id))}, .delay = 20ms};
    });
    Runtime runtime(4);
    auto channel = connect(runtime, server.endpoint());
    // All calls are started before any has finished: each waits 20 ms on the server.
    std::vector<std::future<Expected<Bytes, Status>>> replies;
    for (int i = 0; i < 200; ++i) {
        // Shared with the coroutine, so the promise outlives this loop iteration; the futures stay
        // in call order.
        auto promise = std::make_shared<std::promise<Expected<Bytes, Status>>>();
        replies.push_back(promise->get_future());
        auto call = [channel, promise, i]() -> awaitable<void> {
            const Bytes body = selector_body("call-" + std::to_string(i));
            promise->set_value(co_await channel->unary(kList, body));
        };
        // Detached: the result comes back only through the promise.
        boost::asio::co_spawn(runtime.executor(), std::move(call), boost::asio::detached);
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(replies[i].wait_for(30s), std::future_status::ready) << i;
        auto reply = replies[i].get();
        ASSERT_TRUE(reply) << i << ": " << status_text(reply.error());
        // Each reply must carry its own call's id, so crossed streams would show up here.
        EXPECT_EQ(to_string(*reply), text_field(1, text_field(1, "call-" + std::to_string(i))));
    }
}

// --- A server that dies -----------------------------------------------------------------------

// The scripted server in a child process, started on a given port, killed with SIGKILL.
class ServerProcess {
public:
    // Starts GRPC_TEST_SERVER with the port and the List delay in milliseconds as arguments, its
    // stdout piped back, and waits for its "port <n>" line. Throws if the spawn fails or no port
    // is reported, killing the child first.
    ServerProcess(int port, int list_delay_ms) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the pipe's write end; the child does not keep the read end.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string port_arg = std::to_string(port);
        const std::string delay_arg = std::to_string(list_delay_ms);
        char* argv[] = {const_cast<char*>(GRPC_TEST_SERVER), const_cast<char*>(port_arg.c_str()),
                        const_cast<char*>(delay_arg.c_str()), nullptr};
        const int rv = posix_spawn(&pid_, GRPC_TEST_SERVER, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rv != 0) throw std::runtime_error("cannot start the test server");
        FILE* out = ::fdopen(fds[0], "r");
        // Fscanf blocks until the child prints its port or closes stdout.
        if (!out || std::fscanf(out, "port %d", &port_) != 1) {
            if (out) std::fclose(out);
            kill();
            throw std::runtime_error("the test server did not report its port");
        }
        std::fclose(out);
    }
    ~ServerProcess() { kill(); }
    void kill() {
        // A pid of -1 means there is no child or it has already been reaped, so kill can be called
        // more than once.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Reset after waitpid has reaped the child, so the destructor does nothing more.
        pid_ = -1;
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST(ChannelWithDyingServer, ACallDuringTheKillFailsAndALaterCallReconnects) {
    Runtime runtime;
    // Port 0 lets the child pick one. A 3000 ms List delay keeps the call pending while the child
    // is killed.
    auto process = std::make_unique<ServerProcess>(0, 3000);
    const int port = process->port();
    auto channel = connect(runtime, "http://127.0.0.1:" + std::to_string(port));

    auto pending =
        std::async(std::launch::async, [&] { return runtime.run(channel->unary(kList, selector_body(""))); });
    // 300 ms is enough for the call to reach the server and start its delay.
    std::this_thread::sleep_for(300ms);
    process->kill();
    auto failed = pending.get();
    ASSERT_FALSE(failed);
    // A server that dies mid-call gives UNAVAILABLE with a source, unlike the UNKNOWN of a channel
    // whose server was already gone.
    EXPECT_EQ(failed.error().code, StatusCode::UNAVAILABLE) << status_text(failed.error());
    EXPECT_TRUE(failed.error().source.has_value()) << status_text(failed.error());

    // A new child on the same port with no delay: the same channel must reconnect by itself.
    process = std::make_unique<ServerProcess>(port, 0);
    auto reply = runtime.run(channel->unary(kList, selector_body("")));
    EXPECT_TRUE(reply) << status_text(reply.error());
}

}  // namespace
}  // namespace halven::grpc
