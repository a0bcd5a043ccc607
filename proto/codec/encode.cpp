// Encoding: a size pass, then one write pass into a buffer of exactly the final size.
//
// Both passes walk the same field list of each message (the visit() functions below), so they
// cannot disagree about which fields are written. The size pass records the length of every nested
// message in the order in which the write pass meets them; the write pass takes them from that
// list, writes key and length, then the fields, so no byte is ever moved or patched.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proto/codec/codec.hpp"

namespace halven::cli {
namespace {

// Protobuf wire types used by the encoder: varint for ints and bools, and length-delimited for
// strings, bytes and nested messages.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kLengthDelimited = 2;

// A field key, precomputed: the varint of (number * 8 + wire type), one or two bytes here.
struct Key {
    // For a two-byte key, the first byte holds the low seven bits of the value with the
    // continuation bit set, and the second byte holds the rest. That is only correct while number
    // * 8 + wire type is below 16384; the highest number used here is 23.
    std::uint8_t bytes[2];
    std::uint8_t size;
};

constexpr Key key(std::uint32_t number, std::uint32_t wire_type) {
    const std::uint32_t value = number << 3 | wire_type;
    // Example: varint_key(1) is 1 * 8 + 0 = 8, one byte 0x08. text_key(16) is 130, which becomes
    // the two bytes 0x82 0x01. text_key(23) is 186, which becomes 0xBA 0x01.
    if (value < 0x80) return Key{{static_cast<std::uint8_t>(value), 0}, 1};
    return Key{{static_cast<std::uint8_t>(value | 0x80), static_cast<std::uint8_t>(value >> 7)}, 2};
}
constexpr Key text_key(std::uint32_t number) { return key(number, kLengthDelimited); }
constexpr Key varint_key(std::uint32_t number) { return key(number, kVarint); }

inline std::size_t varint_size(std::uint64_t value) {
    // 1 + floor(bits / 7) with bits counted from the highest set bit; 0 takes one byte.
    const int bits = 64 - __builtin_clzll(value | 1);
    // Works out to ceil(bits / 7). Example: 300 has 9 bits, so (81 + 64) / 64 = 2 bytes; 127 has 7
    // bits, so 1 byte. A negative value cast to uint64 has 64 bits, so 10 bytes. The `| 1` keeps
    // clz away from zero, which it leaves undefined, and gives 0 one bit.
    return static_cast<std::size_t>((bits * 9 + 64) / 64);
}

// A map entry as the encoder sees it: key 1 and value 2, both always written.
struct ListenerEntry {
    // Both are references into the map being encoded. An entry is built as a temporary inside the
    // listeners loop and must not outlive that call.
    const std::string& key;
    const ListenerStatus& value;
};

// ---- The field lists, in wire order ------------------------------------------------------

template <class V>
void visit(V& v, const Timestamp& m) {
    // Both go through plain_int, so a zero seconds or zero nanos is left out. An all-zero
    // Timestamp therefore encodes to no bytes.
    v.plain_int(varint_key(1), m.seconds);
    v.plain_int(varint_key(2), m.nanos);
}
// Empty has no fields, so it encodes to zero bytes. Framed, it is just the five header bytes with
// length 0.
template <class V>
void visit(V&, const Empty&) {}
template <class V>
void visit(V& v, const Name& m) {
    // Each element of a repeated text is written as its own field with the same key, including
    // empty strings. Only plain_bytes drops empties.
    v.texts(text_key(1), m.country);
    v.texts(text_key(2), m.organization);
    v.texts(text_key(3), m.organizational_unit);
    v.texts(text_key(4), m.locality);
    v.texts(text_key(5), m.province);
    v.texts(text_key(6), m.street_address);
    v.texts(text_key(7), m.postal_code);
    v.plain_bytes(text_key(8), m.serial_number);
    v.plain_bytes(text_key(9), m.common_name);
}
template <class V>
void visit(V& v, const KeyUsage& m) {
    v.plain_bool(varint_key(1), m.digital_signature);
    v.plain_bool(varint_key(2), m.content_commitment);
    v.plain_bool(varint_key(3), m.key_encipherment);
    v.plain_bool(varint_key(4), m.data_encipherment);
    v.plain_bool(varint_key(5), m.key_agreement);
    v.plain_bool(varint_key(6), m.cert_sign);
    v.plain_bool(varint_key(7), m.crl_sign);
    v.plain_bool(varint_key(8), m.encipher_only);
    v.plain_bool(varint_key(9), m.decipher_only);
    v.plain_bool(varint_key(10), m.server_auth);
    v.plain_bool(varint_key(11), m.client_auth);
}
template <class V>
void visit(V& v, const CertificateInfo& m) {
    v.plain_int(varint_key(1), m.version);
    v.plain_bytes(text_key(2), m.serial);
    // Nested messages are written only when the optional is engaged. An engaged message whose
    // fields are all default still gives its key and a length of 0.
    v.message(text_key(3), m.issuer);
    v.message(text_key(4), m.subject);
    v.message(text_key(5), m.not_before);
    v.message(text_key(6), m.not_after);
    v.message(text_key(7), m.key_usage);
    v.texts(text_key(10), m.dns_names);
    v.texts(text_key(11), m.email_addresses);
    v.texts(text_key(12), m.ip_addresses);
    v.texts(text_key(13), m.uris);
    v.plain_bool(varint_key(14), m.permitted_dns_domains_critical);
    v.texts(text_key(15), m.permitted_dns_domains);
    v.texts(text_key(16), m.excluded_dns_domains);
    v.texts(text_key(17), m.permitted_ip_ranges);
    v.texts(text_key(18), m.excluded_ip_ranges);
    v.texts(text_key(19), m.permitted_email_addresses);
    v.texts(text_key(20), m.excluded_email_addresses);
    v.texts(text_key(21), m.permitted_uri_domains);
    v.texts(text_key(22), m.excluded_uri_domains);
    // Unlike plain_bytes, an engaged optional is written even when it holds an empty string, so
    // "set to empty" survives the round trip.
    v.optional_bytes(text_key(23), m.error);
}
template <class V>
void visit(V& v, const Certificate& m) {
    v.plain_bytes(text_key(1), m.cert);
    v.optional_bytes(text_key(2), m.key);
    v.message(text_key(3), m.info);
}
template <class V>
void visit(V& v, const ClientCertFromStore& m) {
    v.optional_bytes(text_key(1), m.issuer_filter);
    v.optional_bytes(text_key(2), m.subject_filter);
}
// The two members of a tls_options oneof, at the numbers that the holding message gives them.
template <class V>
void visit_tls_options(V& v, const TlsOptions& tls, std::uint32_t disable_number) {
    // The oneof members use always_bool and always_bytes, so a false flag or an empty CA text is
    // still written and the chosen member stays visible. Any other alternative of the variant
    // writes nothing. Example: Connection passes 5, so the flag goes in field 5 and the CA in
    // field 6.
    if (const auto* disable = std::get_if<DisableTlsVerification>(&tls)) {
        v.always_bool(varint_key(disable_number), disable->value);
    } else if (const auto* ca = std::get_if<CaCert>(&tls)) {
        v.always_bytes(text_key(disable_number + 1), ca->value);
    }
}
template <class V>
void visit(V& v, const Connection& m) {
    v.optional_bytes(text_key(1), m.name);
    v.plain_bytes(text_key(2), m.remote_addr);
    v.optional_bytes(text_key(3), m.listen_addr);
    v.optional_bytes(text_key(4), m.halven_url);
    visit_tls_options(v, m.tls_options, 5);
    v.message(text_key(7), m.client_cert);
    v.message(text_key(9), m.client_cert_from_store);
    // Written whenever set, zero included. An int32 is widened with its sign, so a negative
    // protocol costs ten varint bytes.
    v.optional_int(varint_key(10), m.protocol);
    v.optional_bool(varint_key(11), m.autostart);
}
template <class V>
void visit(V& v, const Record& m) {
    v.optional_bytes(text_key(1), m.id);
    v.texts(text_key(2), m.tags);
    v.message(text_key(3), m.conn);
    v.optional_bytes(text_key(4), m.source);
}
template <class V>
void visit(V& v, const Records& m) {
    // Each record is written as a separate field-1 message, in vector order.
    v.messages(text_key(1), m.records);
}
template <class V>
void visit(V& v, const Selector& m) {
    v.plain_bool(varint_key(1), m.all);
    v.texts(text_key(2), m.ids);
    v.texts(text_key(3), m.tags);
}
template <class V>
void visit(V& v, const ExportRequest& m) {
    v.message(text_key(1), m.selector);
    v.plain_bool(varint_key(2), m.remove_tags);
    v.plain_int(varint_key(3), m.format);
}
template <class V>
void visit(V& v, const ConfigData& m) {
    v.plain_bytes(text_key(1), m.data);
}
template <class V>
void visit(V& v, const ImportRequest& m) {
    v.optional_bytes(text_key(1), m.origin);
    v.plain_bytes(text_key(2), m.data);
}
template <class V>
void visit(V& v, const GetTagsResponse& m) {
    v.texts(text_key(1), m.tags);
}
template <class V>
void visit(V& v, const ListenerUpdateRequest& m) {
    v.texts(text_key(1), m.connection_ids);
    v.plain_bool(varint_key(2), m.connected);
}
template <class V>
void visit(V& v, const ListenerStatus& m) {
    v.plain_bool(varint_key(1), m.listening);
    v.optional_bytes(text_key(2), m.listen_addr);
    v.optional_bytes(text_key(3), m.last_error);
}
template <class V>
void visit(V& v, const ListenerEntry& m) {
    v.always_bytes(text_key(1), m.key);
    // The value is always present, so a status with every field at its default still gives key 2
    // with length 0.
    v.present_message(text_key(2), m.value);
}
template <class V>
void visit(V& v, const ListenerStatusResponse& m) {
    // Each map pair becomes one field-1 entry message, in the map's iteration order. The temporary
    // ListenerEntry lives until present_message returns, which is as long as its references are
    // used.
    for (const auto& [id, status] : m.listeners) v.present_message(text_key(1), ListenerEntry{id, status});
}
template <class V>
void visit(V& v, const StatusUpdatesRequest& m) {
    v.plain_bytes(text_key(1), m.connection_id);
}
template <class V>
void visit(V& v, const ConnectionStatusUpdate& m) {
    v.plain_bytes(text_key(1), m.id);
    v.optional_bytes(text_key(2), m.peer_addr);
    v.plain_int(varint_key(3), m.status);
    v.optional_bytes(text_key(4), m.last_error);
    v.optional_bytes(text_key(5), m.auth_url);
    v.message(text_key(6), m.ts);
}
template <class V>
void visit(V& v, const FetchRoutesRequest& m) {
    v.plain_bytes(text_key(1), m.server_url);
    visit_tls_options(v, m.tls_options, 2);
    v.message(text_key(4), m.client_cert);
    v.message(text_key(5), m.client_cert_from_store);
}
template <class V>
void visit(V& v, const PortalRoute& m) {
    v.plain_bytes(text_key(1), m.id);
    v.plain_bytes(text_key(2), m.name);
    v.plain_bytes(text_key(3), m.type);
    v.plain_bytes(text_key(4), m.from);
    v.plain_bytes(text_key(5), m.description);
    v.optional_bytes(text_key(6), m.connect_command);
    v.plain_bytes(text_key(7), m.logo_url);
}
template <class V>
void visit(V& v, const FetchRoutesResponse& m) {
    v.messages(text_key(1), m.routes);
}

// ---- Visitor base: the rules of omission, shared by both passes ----------------------------

template <class Self>
struct Rules {
    // Rules decides which fields to omit, then calls the always_* and present_message of the
    // derived pass. Because Sizer and Writer share these decisions, they cannot disagree on which
    // fields appear.
    Self& self() { return static_cast<Self&>(*this); }

    template <class T>
    void plain_bytes(Key k, const T& value) {
        // Proto3-style default omission: an empty string or byte list is not written at all.
        if (!value.empty()) self().always_bytes(k, value);
    }
    template <class T>
    void optional_bytes(Key k, const std::optional<T>& value) {
        if (value) self().always_bytes(k, *value);
    }
    void texts(Key k, const std::vector<std::string>& values) {
        for (const auto& value : values) self().always_bytes(k, value);
    }
    void plain_bool(Key k, bool value) {
        // Only true is written; false is the default and takes no bytes.
        if (value) self().always_bool(k, true);
    }
    void optional_bool(Key k, const std::optional<bool>& value) {
        if (value) self().always_bool(k, *value);
    }
    // int32 values are widened with their sign, so a negative one takes ten bytes.
    void plain_int(Key k, std::int64_t value) {
        // Example: -1 becomes 0xFFFF…FF as uint64, so the field costs the key plus 10 bytes.
        if (value != 0) self().always_int(k, value);
    }
    void optional_int(Key k, const std::optional<std::int32_t>& value) {
        if (value) self().always_int(k, *value);
    }
    template <class M>
    void message(Key k, const std::optional<M>& value) {
        // Presence, not content, decides: an engaged but empty message is still sent.
        if (value) self().present_message(k, *value);
    }
    template <class M>
    void messages(Key k, const std::vector<M>& values) {
        for (const auto& value : values) self().present_message(k, value);
    }
};

// ---- Size pass ------------------------------------------------------------------------------

struct Sizer : Rules<Sizer> {
    // The vector belongs to the caller and is appended to, not cleared. A fresh vector is needed
    // for each message so that the Writer's cursor starts at its first entry.
    explicit Sizer(std::vector<std::size_t>& nested) : nested(nested) {}

    std::vector<std::size_t>& nested;  // length of each nested message, in write order
    // The byte count of the message currently being sized. present_message saves it, sizes the
    // child from zero, then folds the child back in.
    std::size_t total = 0;

    template <class T>
    void always_bytes(Key k, const T& value) {
        total += k.size + varint_size(value.size()) + value.size();
    }
    void always_bool(Key k, bool) { total += k.size + 1; }
    void always_int(Key k, std::int64_t value) { total += k.size + varint_size(static_cast<std::uint64_t>(value)); }
    template <class M>
    void present_message(Key k, const M& value) {
        // The slot is reserved before the children are visited, so a parent's length comes before
        // its children's lengths. The Writer reads them in the same order, since it writes a
        // length and then visits the children. Example: a Record with conn and conn.client_cert
        // gives [len(conn), len(client_cert)].
        const std::size_t slot = nested.size();
        nested.push_back(0);
        const std::size_t outer = total;
        total = 0;
        visit(*this, value);
        const std::size_t inner = total;
        nested[slot] = inner;
        // Example: a nested Timestamp{seconds = 1} has inner = 1 key + 1 varint = 2, so the parent
        // grows by 1 key + 1 length byte + 2 = 4.
        total = outer + k.size + varint_size(inner) + inner;
    }
};

// ---- Write pass -----------------------------------------------------------------------------

struct Writer : Rules<Writer> {
    // Write cursor into the buffer. It advances by exactly the bytes each step writes, with no
    // bounds check; room comes from the size pass.
    std::uint8_t* out;
    // Cursor into the size pass's list of nested lengths. It advances by one for each
    // present_message.
    const std::size_t* nested;

    // Copies the one or two precomputed key bytes.
    void raw_key(Key k) {
        out[0] = k.bytes[0];
        if (k.size == 2) out[1] = k.bytes[1];
        out += k.size;
    }
    // Emits seven bits at a time, low first, with the high bit set on every byte but the last.
    // Example: 300 becomes 0xAC 0x02.
    void varint(std::uint64_t value) {
        while (value >= 0x80) {
            *out++ = static_cast<std::uint8_t>(value | 0x80);
            value >>= 7;
        }
        *out++ = static_cast<std::uint8_t>(value);
    }
    template <class T>
    void always_bytes(Key k, const T& value) {
        raw_key(k);
        varint(value.size());
        // An empty value copies nothing, and the cursor moves by zero.
        if (!value.empty()) std::memcpy(out, value.data(), value.size());
        out += value.size();
    }
    // A bool always takes one byte, 1 or 0, matching the Sizer's count of k.size + 1.
    void always_bool(Key k, bool value) {
        raw_key(k);
        *out++ = value ? 1 : 0;
    }
    void always_int(Key k, std::int64_t value) {
        raw_key(k);
        varint(static_cast<std::uint64_t>(value));
    }
    template <class M>
    void present_message(Key k, const M& value) {
        raw_key(k);
        // The length comes from the size pass instead of being measured, so the children must be
        // visited in exactly the order the Sizer saw them.
        varint(*nested++);
        visit(*this, value);
    }
};

// The buffer is sized before anything is written, so encoding cannot run short of room. What is
// left to check are broken invariants: a message larger than any buffer can hold, or a write pass
// that did not end where the size pass said it would.
[[noreturn]] void stop_on_impossible_buffer() {
    // Reached only on a broken invariant. Aborting keeps a half-written or overrun buffer from
    // being used.
    std::fputs("Message only errors if not enough space\n", stderr);
    std::abort();
}

// The frame holds the length in four bytes, so the largest body it can describe is 2^32 - 1 bytes.
// Anything at or above this limit is refused.
constexpr std::uint64_t kMaxFramedLength = std::uint64_t{1} << 32;
// One flag byte followed by a four-byte big-endian length.
constexpr std::size_t kHeaderSize = 5;

// Used both for encoded messages and for pre-encoded bytes handed to frame_message.
halven::Unexpected<halven::Status> too_large(std::uint64_t length) {
    return halven::Unexpected(halven::Status{
        halven::StatusCode::RESOURCE_EXHAUSTED,
        "Cannot return body with more than 4GB of data but got " + std::to_string(length) + " bytes", std::nullopt});
}

// A buffer of `header` reserved bytes followed by room for exactly `length` more.
Bytes make_buffer(std::size_t header, std::size_t length) {
    Bytes buffer;
    // Written as a subtraction so that header + length cannot wrap around. This relies on header
    // being no larger than max_size, which holds for the 0 and 5 passed here.
    if (length > buffer.max_size() - header) stop_on_impossible_buffer();
    buffer.resize(header + length);
    return buffer;
}

void write_header(std::uint8_t* header, std::uint64_t length) {
    header[0] = 0;  // never compressed
    // Big-endian length. Example: 300 gives the header 00 00 00 01 2C.
    header[1] = static_cast<std::uint8_t>(length >> 24);
    header[2] = static_cast<std::uint8_t>(length >> 16);
    header[3] = static_cast<std::uint8_t>(length >> 8);
    header[4] = static_cast<std::uint8_t>(length);
}

// The size pass: the message's length and the lengths of its nested messages in write order.
template <class M>
std::size_t size_message(const M& message, std::vector<std::size_t>& nested) {
    // On return, nested holds one entry for each present_message call, in the order the Writer
    // will need them.
    Sizer sizer(nested);
    visit(sizer, message);
    return sizer.total;
}

// The write pass, behind the first `offset` bytes of a buffer sized by the size pass.
template <class M>
void write_message(const M& message, const std::vector<std::size_t>& nested, Bytes& buffer, std::size_t offset) {
    Writer writer;
    writer.out = buffer.data() + offset;
    writer.nested = nested.data();
    visit(writer, message);
    // The write must end exactly at the buffer's end. Any difference means the size pass and write
    // pass took different paths.
    if (writer.out != buffer.data() + buffer.size()) stop_on_impossible_buffer();
}

template <class M>
BodyResult encode_body(const M& message) {
    // The length is known before anything is written, so a message that cannot be framed fails
    // without first taking the memory for it.
    std::vector<std::size_t> nested;
    const std::size_t length = size_message(message, nested);
    // Checked before make_buffer, so an oversized message fails without allocating its memory.
    if (length >= kMaxFramedLength) return too_large(length);
    Bytes body = make_buffer(kHeaderSize, length);
    write_header(body.data(), length);
    write_message(message, nested, body, kHeaderSize);
    return body;
}

template <class M>
Bytes encode_alone(const M& message) {
    std::vector<std::size_t> nested;
    // No header and no four-byte limit here; only the buffer's max_size bounds the size.
    Bytes buffer = make_buffer(0, size_message(message, nested));
    write_message(message, nested, buffer, 0);
    return buffer;
}

}  // namespace

// Each request-body encoder adds the five-byte frame and can fail only with too_large.
BodyResult encode_selector_body(Selector request) { return encode_body(request); }
BodyResult encode_record_body(Record request) { return encode_body(request); }
BodyResult encode_empty_body(Empty request) { return encode_body(request); }
BodyResult encode_export_request_body(ExportRequest request) { return encode_body(request); }
BodyResult encode_import_request_body(ImportRequest request) { return encode_body(request); }
BodyResult encode_fetch_routes_request_body(FetchRoutesRequest request) { return encode_body(request); }
BodyResult encode_listener_update_request_body(ListenerUpdateRequest request) { return encode_body(request); }
BodyResult encode_status_updates_request_body(StatusUpdatesRequest request) { return encode_body(request); }

// Frames bytes that are already encoded, under the same limit as encode_body.
BodyResult frame_message(std::span<const std::uint8_t> message) {
    if (message.size() >= kMaxFramedLength) return too_large(message.size());
    Bytes body = make_buffer(kHeaderSize, message.size());
    write_header(body.data(), message.size());
    // An empty message yields only the header, and the copy is skipped.
    if (!message.empty()) std::memcpy(body.data() + kHeaderSize, message.data(), message.size());
    return body;
}

// Each overload returns the bare encoding, with no frame header.
Bytes encode_message(const Timestamp& message) { return encode_alone(message); }
Bytes encode_message(const Empty& message) { return encode_alone(message); }
Bytes encode_message(const Name& message) { return encode_alone(message); }
Bytes encode_message(const KeyUsage& message) { return encode_alone(message); }
Bytes encode_message(const CertificateInfo& message) { return encode_alone(message); }
Bytes encode_message(const Certificate& message) { return encode_alone(message); }
Bytes encode_message(const ClientCertFromStore& message) { return encode_alone(message); }
Bytes encode_message(const Connection& message) { return encode_alone(message); }
Bytes encode_message(const Record& message) { return encode_alone(message); }
Bytes encode_message(const Records& message) { return encode_alone(message); }
Bytes encode_message(const Selector& message) { return encode_alone(message); }
Bytes encode_message(const ExportRequest& message) { return encode_alone(message); }
Bytes encode_message(const ConfigData& message) { return encode_alone(message); }
Bytes encode_message(const ImportRequest& message) { return encode_alone(message); }
Bytes encode_message(const GetTagsResponse& message) { return encode_alone(message); }
Bytes encode_message(const ListenerUpdateRequest& message) { return encode_alone(message); }
Bytes encode_message(const ListenerStatus& message) { return encode_alone(message); }
Bytes encode_message(const ListenerStatusResponse& message) { return encode_alone(message); }
Bytes encode_message(const StatusUpdatesRequest& message) { return encode_alone(message); }
Bytes encode_message(const ConnectionStatusUpdate& message) { return encode_alone(message); }
Bytes encode_message(const FetchRoutesRequest& message) { return encode_alone(message); }
Bytes encode_message(const PortalRoute& message) { return encode_alone(message); }
Bytes encode_message(const FetchRoutesResponse& message) { return encode_alone(message); }

}  // namespace halven::cli
