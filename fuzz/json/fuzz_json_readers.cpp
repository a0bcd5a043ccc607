// Feeds arbitrary text to the JSON readers: no crash, every refusal one line, and whatever a
// reader accepts is written back and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proto/json/json.hpp"

namespace {

using nlohmann::json;
using namespace halven::cli;

// Aborting with no message makes libFuzzer record the current input as a crash.
void require(bool condition) {
    if (!condition) std::abort();
}

template <class T>
bool accepted(const JsonResult<T>& result) {
    // A refusal must carry an error text with no line break; the return value only says whether
    // the reader produced a value.
    if (!result) require(result.error().find('\n') == std::string::npos);
    return result.has_value();
}

// Written text must parse, and reading it must give the value back.
template <class T, class Reader>
void round_trip(const T& value, const JsonResult<json>& written, Reader read) {
    require(written.has_value());  // every timestamp a reader accepts has a text
    // The written JSON is dumped to text and parsed again, so the check covers the text form as
    // well as the value; a parse failure throws out of the fuzz target and is reported.
    auto again = read(json::parse(written->dump()));
    require(again.has_value());
    require(*again == value);
}

// The reader's result holds an optional, and an absent certificate has nothing to write, so only a
// present one is round-tripped.
void check_certificate(const std::optional<Certificate>& cert) {
    if (!cert) return;
    round_trip(cert, certificate_to_json(*cert), certificate_from_json);
}

void check_store(const std::optional<ClientCertFromStore>& store) {
    if (!store) return;
    // This is the same round trip as round_trip, written out because this writer returns the JSON
    // directly rather than a JsonResult.
    auto again = client_cert_from_store_from_json(json::parse(client_cert_from_store_to_json(*store).dump()));
    require(again.has_value() && *again == store);
}

// Every reader is given the same value; each one either refuses it with a one-line error or, where
// a writer exists, has its result written and read back.
void check_value(const json& value) {
    if (auto record = record_from_json(value); accepted(record)) {
        round_trip(*record, record_to_json(*record), record_from_json);
    }
    if (auto fetch = fetch_routes_request_from_json(value); accepted(fetch)) {
        check_certificate(fetch->client_cert);
        check_store(fetch->client_cert_from_store);
        // The TLS options writer adds a "tlsOptions" member to a connection object, so that member
        // is what the TLS reader is given.
        json conn_with_tls = json::object();
        connection_tls_options_to_json(conn_with_tls, fetch->tls_options);
        auto tls = tls_options_from_json(conn_with_tls["tlsOptions"]);
        require(tls.has_value() && *tls == fetch->tls_options);
    }
    (void)accepted(selector_from_json(value));
    (void)accepted(export_request_from_json(value));
    (void)accepted(listener_update_request_from_json(value));
    (void)accepted(string_from_json(value));
    // These readers yield an optional inside the result; an accepted but empty value has nothing
    // to write, so it is skipped.
    if (auto conn = connection_from_json(value); accepted(conn) && *conn) {
        round_trip(*conn, connection_to_json(**conn), connection_from_json);
    }
    if (auto cert = certificate_from_json(value); accepted(cert)) check_certificate(*cert);
    if (auto info = certificate_info_from_json(value); accepted(info) && *info) {
        round_trip(*info, certificate_info_to_json(**info), certificate_info_from_json);
    }
    if (auto name = name_from_json(value); accepted(name) && *name) {
        // name_to_json returns plain JSON, so it is wrapped to fit round_trip's parameter.
        round_trip(*name, JsonResult<json>(name_to_json(**name)), name_from_json);
    }
    if (auto usage = key_usage_from_json(value); accepted(usage) && *usage) {
        round_trip(*usage, JsonResult<json>(key_usage_to_json(**usage)), key_usage_from_json);
    }
    if (auto store = client_cert_from_store_from_json(value); accepted(store)) check_store(*store);
    (void)accepted(tls_options_from_json(value));
    // A timestamp is round-tripped through its text form instead of through JSON.
    if (auto ts = timestamp_from_json(value); accepted(ts)) {
        auto text = timestamp_to_text(*ts);
        require(text.has_value());
        auto again = timestamp_from_text(*text);
        require(again.has_value() && *again == *ts);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // With exceptions off, malformed input yields a discarded value, and only the string-value
    // pass below runs for it.
    const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) check_value(value);
    // The raw bytes as a date-time text, and as a string value (which need not be UTF-8).
    (void)timestamp_from_text(text);
    // The raw bytes are wrapped as a JSON string so that the readers which take strings see
    // arbitrary content.
    check_value(json(std::string(text)));
    return 0;
}
