// Every reply decoder over arbitrary bytes. The first byte picks the decoder, the rest is the
// message. Whatever decodes is encoded again and must decode to the same value, and encoding that
// value again must give the same bytes (the map's entry order aside).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "proto/codec/codec.hpp"

namespace {

using namespace halven::cli;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

template <class T>
void check(DecodeResult<T> (*decode)(std::span<const std::uint8_t>), std::span<const std::uint8_t> message) {
    auto first = decode(message);
    if (!first.has_value()) {
        if (first.error().description.empty()) finding("decode error without a description");
        return;
    }
    const Bytes encoded = encode_message(*first);
    auto second = decode(encoded);
    if (!second.has_value()) finding("re-encoded value does not decode");
    if (!(*second == *first)) finding("re-encoded value decodes to another value");
    if constexpr (!std::is_same_v<T, ListenerStatusResponse>) {
        if (encode_message(*second) != encoded) finding("encoding is not stable");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> message(data + 1, size - 1);
    switch (data[0] % 8) {
        case 0:
            check(decode_records, message);
            break;
        case 1:
            check(decode_record, message);
            break;
        case 2:
            check(decode_empty, message);
            break;
        case 3:
            check(decode_get_tags_response, message);
            break;
        case 4:
            check(decode_config_data, message);
            break;
        case 5:
            check(decode_fetch_routes_response, message);
            break;
        case 6:
            check(decode_listener_status_response, message);
            break;
        case 7:
            check(decode_connection_status_update, message);
            break;
    }
    return 0;
}
