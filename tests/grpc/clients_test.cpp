/*
 * Exercises the Config and Listener service clients against a scripted HTTP/2 server that records
 * each request and returns whatever reply the test's callback builds. Each test starts that
 * server, opens one channel through a Runtime that drives the client coroutines to completion,
 * makes calls, then checks both the client's result and the requests the server captured. The
 * cases cover request paths and encoded bodies, reply decoding and connection sharing between
 * client copies, undecodable replies, server statuses, and the server-streaming StatusUpdates call
 * read to its clean end or to its first unreadable message.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/base/status_text.hpp"
#include "proto/clients/clients.hpp"
#include "proto/codec/codec.hpp"
#include "tests/grpc/raw_http2_server.hpp"
#include "tests/grpc/runtime.hpp"

namespace halven::cli {
namespace {

using grpc::testing::frame;
using grpc::testing::RawHttp2Server;
using grpc::testing::RawReply;
using grpc::testing::RawRequest;
using grpc::testing::Runtime;

// Wraps an encoded message in gRPC length-prefixed framing as the reply's whole body; headers and
// trailers keep RawReply's defaults.
RawReply reply_with(const Bytes& message) {
    RawReply reply;
    reply.data = frame(message);
    return reply;
}

// Runs the asynchronous connect to completion on the runtime; a failed connect throws, so the test
// stops instead of calling through an empty channel.
std::shared_ptr<grpc::Channel> connect(Runtime& runtime, const RawHttp2Server& server) {
    auto channel = runtime.run(grpc::Channel::connect(runtime.executor(), server.endpoint()));
    if (!channel) throw std::runtime_error(channel.error());
    return *channel;
}

// Fills a repeated field and the optional nested connection so encoding covers both; two calls
// with the same id give equal records, which the Upsert case relies on when it compares bodies.
Record sample_record(std::string id) {
    Record record;
    record.id = std::move(id);
    record.tags = {"work", "db"};
    record.conn = Connection{};
    record.conn->remote_addr = "db.internal:5432";
    record.conn->protocol = static_cast<std::int32_t>(Protocol::TCP);
    return record;
}

TEST(ServiceClients, EveryMethodCallsItsPathWithItsEncodedRequest) {
    Selector selector;
    selector.ids = {"a"};
    ListenerUpdateRequest update;
    update.connection_ids = {"a"};
    update.connected = true;
    ExportRequest export_request;
    export_request.selector = Selector{.all = true};
    export_request.format = kExportFormatJson;
    ImportRequest import_request;
    import_request.data = {1, 2, 3};
    FetchRoutesRequest fetch;
    fetch.server_url = "https://gw.example";

    // Every reply type decodes from the empty message.
    RawHttp2Server server([](const RawRequest&) { return reply_with({}); });
    Runtime runtime;
    auto channel = connect(runtime, server);
    ConfigClient config(channel);
    ListenerClient listener(channel);

    // The expected body is encoded by the codec on its own, so the test compares the client's
    // bytes against the codec's output rather than against itself.
    struct Case {
        std::string path;
        Bytes body;
        std::function<bool()> call;
    };
    // Requests are compared by index, so this list's order must match the order calls reach the
    // server.
    const std::vector<Case> cases = {
        {"/halven.cli.Config/List", *encode_selector_body(selector),
         [&] { return runtime.run(config.List(selector)).has_value(); }},
        {"/halven.cli.Config/Delete", *encode_selector_body(selector),
         [&] { return runtime.run(config.Delete(selector)).has_value(); }},
        {"/halven.cli.Config/Upsert", *encode_record_body(sample_record("r")),
         [&] { return runtime.run(config.Upsert(sample_record("r"))).has_value(); }},
        {"/halven.cli.Config/GetTags", *encode_empty_body(), [&] { return runtime.run(config.GetTags()).has_value(); }},
        {"/halven.cli.Config/Export", *encode_export_request_body(export_request),
         [&] { return runtime.run(config.Export(export_request)).has_value(); }},
        {"/halven.cli.Config/Import", *encode_import_request_body(import_request),
         [&] { return runtime.run(config.Import(import_request)).has_value(); }},
        {"/halven.cli.Config/FetchRoutes", *encode_fetch_routes_request_body(fetch),
         [&] { return runtime.run(config.FetchRoutes(fetch)).has_value(); }},
        {"/halven.cli.Listener/Update", *encode_listener_update_request_body(update),
         [&] { return runtime.run(listener.Update(update)).has_value(); }},
        {"/halven.cli.Listener/GetStatus", *encode_selector_body(selector),
         [&] { return runtime.run(listener.GetStatus(selector)).has_value(); }},
    };
    // Each call runs to completion before the next starts, so the server records them in list
    // order.
    for (const Case& c : cases) EXPECT_TRUE(c.call()) << c.path;
    const auto requests = server.requests();
    // A count mismatch means some call sent other than one request, which would misalign the index
    // comparison below.
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].header(":path"), cases[i].path);
        EXPECT_EQ(requests[i].body, cases[i].body) << cases[i].path;
    }
}

TEST(ServiceClients, DecodeTheReplyAndShareOneConnectionAcrossCopies) {
    Records records;
    records.records = {sample_record("one"), sample_record("two")};
    RawHttp2Server server([&](const RawRequest&) { return reply_with(encode_message(records)); });
    Runtime runtime;
    ConfigClient client(connect(runtime, server));
    // The copy is expected to reuse the same channel: two calls, one from each client, must arrive
    // over the single connection the server counts.
    ConfigClient copy = client;
    for (ConfigClient* c : {&client, &copy}) {
        auto reply = runtime.run(c->List(Selector{.all = true}));
        ASSERT_TRUE(reply) << status_text(reply.error());
        EXPECT_EQ(*reply, records);
    }
    EXPECT_EQ(server.connections(), 1);
}

TEST(ServiceClients, AReplyThatCannotBeDecodedFailsWithInternalAndTheDecoderText) {
    // A one-byte message the decoder rejects; the client is expected to report INTERNAL carrying
    // the decoder's text word for word.
    RawHttp2Server server([](const RawRequest&) { return reply_with({0x00}); });
    Runtime runtime;
    ConfigClient client(connect(runtime, server));
    auto reply = runtime.run(client.List(Selector{}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              (Status{StatusCode::INTERNAL, "failed to decode Protobuf message: invalid tag value: 0", std::nullopt}));
}

TEST(ServiceClients, AServerStatusPassesThroughUnchanged) {
    RawHttp2Server server([](const RawRequest&) {
        // No message, only a grpc-status trailer, so the call's result is that status and not a
        // decode failure.
        return RawReply{.trailers = grpc::testing::Headers{{"grpc-status", "5"}}};
    });
    Runtime runtime;
    ListenerClient client(connect(runtime, server));
    auto reply = runtime.run(client.GetStatus(Selector{}));
    ASSERT_FALSE(reply);
    // The status carries code 5 and no message, so its text shows just the code's description.
    EXPECT_EQ(status_text(reply.error()), "code: 'Some requested entity was not found'");
}

// Reads until next() stops yielding updates, collecting each one; returns them with the final
// next() result, which is an empty optional for a clean end or an error Status.
awaitable<std::pair<std::vector<ConnectionStatusUpdate>, CallResult<std::optional<ConnectionStatusUpdate>>>> drain(
    StatusUpdateStream stream) {
    std::vector<ConnectionStatusUpdate> updates;
    for (;;) {
        auto next = co_await stream.next();
        // An error result, or a successful result holding no update, both end the stream.
        if (!next || !*next) {
            // A finished stream keeps answering the same way.
            auto again = co_await stream.next();
            // A clean end is compared only on having a value; an error must repeat the same
            // Status.
            if (next.has_value() != again.has_value() || (!next && next.error() != again.error()))
                throw std::runtime_error("a finished stream changed its answer");
            co_return std::make_pair(std::move(updates), std::move(next));
        }
        updates.push_back(std::move(**next));
    }
}

TEST(StatusUpdateStream, DecodesEachMessageUntilTheEndOrTheFirstThatCannotBeRead) {
    ConnectionStatusUpdate first{.id = "c1", .status = 3};
    ConnectionStatusUpdate second{.id = "c1", .status = 7, .last_error = "refused"};
    // Frames both messages back to back; when broken, adds an unreadable frame and then a good
    // one, so the test shows reading stops at the bad frame and the later good message is never
    // delivered.
    const auto body = [&](bool broken) {
        Bytes data;
        for (const auto& m : {encode_message(first), encode_message(second)}) {
            const Bytes f = frame(m);
            data.insert(data.end(), f.begin(), f.end());
        }
        if (broken) {
            const Bytes bad = frame({0x18, 0x80});  // `status` whose varint is cut short
            data.insert(data.end(), bad.begin(), bad.end());
            const Bytes after = frame(encode_message(first));
            data.insert(data.end(), after.begin(), after.end());
        }
        return data;
    };
    // Captured by reference, so flipping it before the second call changes what the same server
    // returns.
    bool broken = false;
    RawHttp2Server server([&](const RawRequest&) {
        RawReply reply;
        reply.data = body(broken);
        return reply;
    });
    Runtime runtime;
    ListenerClient client(connect(runtime, server));

    auto stream = runtime.run(client.StatusUpdates(StatusUpdatesRequest{.connection_id = "c1"}));
    ASSERT_TRUE(stream) << status_text(stream.error());
    auto [updates, end] = runtime.run(drain(std::move(*stream)));
    EXPECT_EQ(updates, (std::vector<ConnectionStatusUpdate>{first, second}));
    // A value rather than an error, and that value empty, means the stream finished cleanly.
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    // The first recorded request is the opening StatusUpdates call; its body must match the
    // codec's encoding.
    EXPECT_EQ(server.requests().at(0).body,
              *encode_status_updates_request_body(StatusUpdatesRequest{.connection_id = "c1"}));

    broken = true;
    auto failing = runtime.run(client.StatusUpdates(StatusUpdatesRequest{.connection_id = "c1"}));
    ASSERT_TRUE(failing);
    auto [before_failure, failure] = runtime.run(drain(std::move(*failing)));
    // The two messages before the bad frame are still delivered even though the stream then fails.
    EXPECT_EQ(before_failure, (std::vector<ConnectionStatusUpdate>{first, second}));
    ASSERT_FALSE(failure);
    EXPECT_EQ(
        failure.error(),
        (Status{StatusCode::INTERNAL,
                "failed to decode Protobuf message: ConnectionStatusUpdate.status: invalid varint", std::nullopt}));
}

TEST(StatusUpdateStream, AnErrorBeforeTheFirstMessageFailsTheOpening) {
    RawHttp2Server server([](const RawRequest&) {
        // grpc-status is sent in the initial headers with no data and no trailers, so the failure
        // is known before any message and must surface from StatusUpdates itself rather than from
        // the first next().
        return RawReply{.headers = {{":status", "200"},
                                    {"content-type", "application/grpc"},
                                    {"grpc-status", "5"},
                                    {"grpc-message", "unknown connection"}},
                        .trailers = std::nullopt};
    });
    Runtime runtime;
    ListenerClient client(connect(runtime, server));
    auto stream = runtime.run(client.StatusUpdates(StatusUpdatesRequest{.connection_id = "nope"}));
    ASSERT_FALSE(stream);
    // Code 5 is expected as NOT_FOUND, and grpc-message becomes the status message.
    EXPECT_EQ(stream.error(), (Status{StatusCode::NOT_FOUND, "unknown connection", std::nullopt}));
}

}  // namespace
}  // namespace halven::cli
