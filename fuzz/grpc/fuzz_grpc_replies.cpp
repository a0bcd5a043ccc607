// The server's side of a call, made of arbitrary bytes.
//
// A loopback server answers the channel's connection with an empty SETTINGS frame, waits for the
// request's HEADERS and then sends the input (after its first byte) as it stands: whatever
// frames it holds, headers, DATA cut into reply messages, trailers, resets or garbage. The first
// byte picks a unary or a server-streaming call. The channel must end every call with a result
// or a status, never take a reply message larger than its limit, and never hand out more bytes
// than the server sent.
//
// The same bytes also go, as text, through the helpers that turn trailers into a status.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/base/percent_decoding.hpp"
#include "platform/base/status_text.hpp"
#include "platform/base/utf8.hpp"
#include "platform/grpc/channel.hpp"
#include "platform/grpc/http2_status.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using halven::Status;
using halven::StatusCode;
namespace grpc = halven::grpc;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void check_status_helpers(std::string_view text) {
    const std::string valid = halven::to_valid_utf8(text);
    if (!halven::is_valid_utf8(valid)) finding("to_valid_utf8 gave text that is not UTF-8");
    if (halven::is_valid_utf8(text) != (valid == text))
        finding("to_valid_utf8 changed valid text or kept invalid text");

    const std::string decoded = halven::percent_decode(text);
    if (decoded.size() > text.size()) finding("percent_decode grew its input");
    if (text.find('%') == std::string_view::npos && decoded != text) finding("percent_decode changed text without '%'");

    const std::string quoted = halven::quote_message(decoded);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') finding("quoted message not in quotes");
    if (!halven::is_valid_utf8(quoted)) finding("quoted message is not UTF-8");
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        const auto c = static_cast<unsigned char>(quoted[i]);
        if (c < 0x20 || c == 0x7F) finding("quoted message holds a control character");
        if (c == '"' && quoted[i - 1] != '\\') finding("quoted message holds a bare quote");
    }

    const Status status = grpc::status_of_trailers(text, decoded);
    const std::string line = halven::status_text(status);
    if (!line.starts_with("code: '")) finding("status text without its code");
    if (!halven::is_valid_utf8(line) && halven::is_valid_utf8(text)) finding("status text of UTF-8 input is not UTF-8");

    const bool grpc_type = grpc::is_grpc_content_type(text);
    if (grpc_type && !text.starts_with("application/grpc")) finding("content type accepted without its base");
}

// One empty SETTINGS frame: the server's connection preface.
constexpr std::uint8_t kServerSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
constexpr std::size_t kClientMagicSize = 24;
constexpr std::uint8_t kHeadersFrame = 1;

// Reads the client's bytes until its first HEADERS frame has arrived; false when the connection
// ends first.
asio::awaitable<bool> await_request_headers(tcp::socket& socket) {
    std::vector<std::uint8_t> received;
    std::size_t frame = kClientMagicSize;
    std::uint8_t buffer[4096];
    for (;;) {
        while (received.size() >= frame + 9) {
            const std::size_t length = (std::size_t{received[frame]} << 16) | (std::size_t{received[frame + 1]} << 8) |
                                       std::size_t{received[frame + 2]};
            if (received[frame + 3] == kHeadersFrame) co_return true;
            frame += 9 + length;
        }
        boost::system::error_code ec;
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        received.insert(received.end(), buffer, buffer + n);
    }
}

asio::awaitable<void> serve_once(tcp::acceptor& acceptor, std::vector<std::uint8_t> reply) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) finding("the loopback server could not accept");
    co_await asio::async_write(socket, asio::buffer(kServerSettings), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!co_await await_request_headers(socket)) co_return;
    co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The end of the input is the end of the connection: the client must settle its call.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::uint8_t sink[4096];
    while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

void check_failure(const Status& status) {
    if (status.code == StatusCode::OK) finding("a failed call carries status OK");
    if (halven::status_text(status).empty()) finding("a failed call has no status text");
}

asio::awaitable<void> call_once(std::string endpoint, bool streaming, std::size_t reply_size, bool& done) {
    auto executor = co_await asio::this_coro::executor;
    auto channel = co_await grpc::Channel::connect(executor, endpoint);
    if (!channel) finding("the channel could not connect to the loopback server");
    // An empty request message in its frame.
    grpc::Bytes body{0, 0, 0, 0, 0};
    std::size_t delivered = 0;
    if (!streaming) {
        auto reply = co_await (*channel)->unary("/fuzz.Service/Unary", std::move(body));
        if (reply) {
            delivered = reply->size() + 5;
        } else {
            check_failure(reply.error());
        }
    } else {
        auto stream = co_await (*channel)->server_streaming("/fuzz.Service/Stream", std::move(body));
        if (!stream) {
            check_failure(stream.error());
        } else {
            for (;;) {
                auto message = co_await stream->next();
                if (!message) {
                    check_failure(message.error());
                    auto again = co_await stream->next();
                    if (again || again.error() != message.error()) finding("a failed stream changed its outcome");
                    break;
                }
                if (!*message) break;
                if ((*message)->size() > grpc::kMaxReplyMessageBytes) finding("reply message over the limit");
                delivered += (*message)->size() + 5;
                if (delivered > reply_size) break;
            }
        }
    }
    if (delivered > reply_size) finding("the channel delivered more message bytes than the server sent");
    done = true;
}

struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::string endpoint = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    check_status_helpers(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

    static Loopback* loopback = new Loopback;
    std::vector<std::uint8_t> reply(data + 1, data + size);
    const bool streaming = (data[0] & 1) != 0;
    bool done = false;
    loopback->io.restart();
    asio::co_spawn(loopback->io, serve_once(loopback->acceptor, reply), asio::detached);
    asio::co_spawn(loopback->io, call_once(loopback->endpoint, streaming, reply.size(), done), asio::detached);
    loopback->io.run();
    if (!done) finding("the call never ended");
    return 0;
}
