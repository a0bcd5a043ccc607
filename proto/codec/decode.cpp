// Decoding: one reader over the reply's bytes, one merge function per message type.
//
// Every length is compared with the bytes left in the whole reply before anything is taken for
// it, so a reply cannot make the decoder reserve more than it carries. A nested message is read
// until exactly its length is used; a field that runs past that end is only noticed afterwards
// ("delimited length exceeded"), as the Protocol Buffers rules have it. On failure each field merge
// on the way out adds its (message, field) pair, innermost first.
#include <string>
#include <type_traits>

#include "platform/base/utf8.hpp"
#include "proto/codec/codec.hpp"

namespace halven::cli {

// Context is innermost first. A bad nanos inside the ts of a ConnectionStatusUpdate gives "failed
// to decode Protobuf message: Timestamp.nanos: ConnectionStatusUpdate.ts: " followed by the
// description.
std::string DecodeError::text() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& pair : context) {
        text += pair.message;
        text += '.';
        text += pair.field;
        text += ": ";
    }
    text += description;
    return text;
}

namespace {

// The low three bits of a field key. The values 6 and 7 have no member, and key() rejects them.
enum WireType : std::uint32_t {
    kVarint = 0,
    kSixtyFourBit = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kThirtyTwoBit = 5,
};

// Every wire type passed here comes from key(), which rejects values above 5, so the index stays
// within the six names.
const char* wire_type_name(std::uint32_t wire_type) {
    static const char* const names[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                        "StartGroup", "EndGroup",     "ThirtyTwoBit"};
    return names[wire_type];
}

// The budget of the reply message's own fields; each nested message or group takes one.
constexpr int kNestingBudget = 100;

// A cursor over the reply. For a nested message, `end` stays the end of the whole reply, and the
// message's own limit is passed beside it. A failure fills `error` while the calls unwind.
struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    DecodeError error;

    // Counts the bytes up to `end`, not up to the limit of the nested message being read.
    std::size_t left() const { return static_cast<std::size_t>(end - p); }

    // Returns false so that callers can write `return r.fail(...)`. A later fail overwrites the
    // description.
    bool fail(std::string description) {
        error.description = std::move(description);
        return false;
    }
    // Adds the pair of the field whose merge failed; always returns false.
    bool in(const char* message, const char* field) {
        error.context.push_back(DecodeContext{message, field});
        return false;
    }

    // The fast path takes a single byte below 0x80. Otherwise seven bits are taken per byte, low
    // groups first: 0xAC 0x02 gives 0x2C | 2 << 7 = 300.
    bool varint(std::uint64_t& value) {
        if (p < end && *p < 0x80) {
            value = *p++;
            return true;
        }
        std::uint64_t result = 0;
        for (int i = 0; i < 10; ++i) {
            if (p == end) return fail("invalid varint");
            const std::uint8_t byte = *p++;
            // The tenth byte holds the 64th bit only.
            if (i == 9 && byte > 1) return fail("invalid varint");
            result |= std::uint64_t{byte & 0x7fu} << (7 * i);
            if (byte < 0x80) break;
        }
        value = result;
        return true;
    }

    // A key is number << 3 | wire type. The byte 0x12 gives field 2 with wire type 2
    // (LengthDelimited).
    bool key(std::uint32_t& number, std::uint32_t& wire_type) {
        std::uint64_t key;
        if (!varint(key)) return false;
        // Field numbers are at most 29 bits, so a key that needs more than 32 bits is rejected, as
        // is field number 0.
        if (key > 0xffffffffu) return fail("invalid key value: " + std::to_string(key));
        wire_type = static_cast<std::uint32_t>(key & 7);
        if (wire_type > kThirtyTwoBit) return fail("invalid wire type value: " + std::to_string(wire_type));
        number = static_cast<std::uint32_t>(key >> 3);
        if (number == 0) return fail("invalid tag value: 0");
        return true;
    }

    // A mismatch reads, for example, "invalid wire type: Varint (expected LengthDelimited)".
    bool expect(std::uint32_t found, std::uint32_t wanted) {
        if (found == wanted) return true;
        return fail(std::string("invalid wire type: ") + wire_type_name(found) + " (expected " +
                    wire_type_name(wanted) + ")");
    }

    // The length prefix of a text, byte array or nested message, checked against what is left.
    bool length(std::size_t& size) {
        std::uint64_t value;
        if (!varint(value)) return false;
        // Because of this check, the readers below can advance p by size and copy size bytes
        // without passing the end of the reply.
        if (value > left()) return fail("buffer underflow");
        size = static_cast<std::size_t>(value);
        return true;
    }

    bool skip(std::uint32_t number, std::uint32_t wire_type, int budget);
};

// Passes over the value of an unknown field. Varints are read through. Fixed and length-delimited
// values advance by their size, which is checked at the end. Groups are walked key by key.
bool Reader::skip(std::uint32_t number, std::uint32_t wire_type, int budget) {
    // Tested before the wire type, so at budget 0 even an unknown varint fails.
    if (budget <= 0) return fail("recursion limit reached");
    std::uint64_t size = 0;
    switch (wire_type) {
        case kVarint: {
            std::uint64_t ignored;
            if (!varint(ignored)) return false;
            break;
        }
        case kSixtyFourBit:
            size = 8;
            break;
        case kThirtyTwoBit:
            size = 4;
            break;
        case kLengthDelimited:
            // The length is not checked here. The shared check below compares it, as a 64-bit
            // value, with the bytes left.
            if (!varint(size)) return false;
            break;
        case kStartGroup:
            // Reads inner fields until the EndGroup key. For group 5, the start key is 0x2B and
            // the closing key must be 0x2D. An EndGroup for any other number fails, and each inner
            // group costs one level of budget.
            for (;;) {
                std::uint32_t inner_number, inner_type;
                if (!key(inner_number, inner_type)) return false;
                if (inner_type == kEndGroup) {
                    if (inner_number != number) return fail("unexpected end group tag");
                    break;
                }
                if (!skip(inner_number, inner_type, budget - 1)) return false;
            }
            break;
        // key() has already rejected 6 and 7, so only EndGroup reaches this branch, and it has no
        // matching start.
        default:  // kEndGroup without its StartGroup
            return fail("unexpected end group tag");
    }
    // Size stays 0 for varints and groups, whose bytes have already been consumed.
    if (size > left()) return fail("buffer underflow");
    p += size;
    return true;
}

// ---- Scalar merges -------------------------------------------------------------------------

bool read_text(Reader& r, std::uint32_t wire_type, std::string& out) {
    // The UTF-8 check comes before the copy, so a rejected text leaves `out` unchanged. assign
    // replaces the text, so when a singular field appears twice, the last occurrence wins.
    std::size_t size;
    if (!r.expect(wire_type, kLengthDelimited) || !r.length(size)) return false;
    if (!is_valid_utf8(r.p, size)) return r.fail("invalid string value: data is not UTF-8 encoded");
    out.assign(reinterpret_cast<const char*>(r.p), size);
    r.p += size;
    return true;
}
// Sets the optional before reading, so a field present with zero bytes is kept apart from an
// absent one.
bool read_text(Reader& r, std::uint32_t wire_type, std::optional<std::string>& out) {
    if (!out) out.emplace();
    return read_text(r, wire_type, *out);
}
// Each occurrence adds one entry. The entry is added before the read, and if the read fails the
// whole decode fails, so that entry is never returned.
bool append_text(Reader& r, std::uint32_t wire_type, std::vector<std::string>& out) {
    return read_text(r, wire_type, out.emplace_back());
}

// Bytes get the same length checks as text but no UTF-8 check.
bool read_bytes(Reader& r, std::uint32_t wire_type, Bytes& out) {
    std::size_t size;
    if (!r.expect(wire_type, kLengthDelimited) || !r.length(size)) return false;
    out.assign(r.p, r.p + size);
    r.p += size;
    return true;
}
bool read_bytes(Reader& r, std::uint32_t wire_type, std::optional<Bytes>& out) {
    if (!out) out.emplace();
    return read_bytes(r, wire_type, *out);
}

// Any nonzero varint is true, so 2 reads as true.
bool read_bool(Reader& r, std::uint32_t wire_type, bool& out) {
    std::uint64_t value;
    if (!r.expect(wire_type, kVarint) || !r.varint(value)) return false;
    out = value != 0;
    return true;
}
bool read_bool(Reader& r, std::uint32_t wire_type, std::optional<bool>& out) {
    bool value;
    if (!read_bool(r, wire_type, value)) return false;
    out = value;
    return true;
}

// Keeps the low 32 bits and reinterprets them as signed. The ten-byte encoding of -1 gives
// 0xFFFFFFFF, which is -1, and the value 2^32 + 5 gives 5.
bool read_int32(Reader& r, std::uint32_t wire_type, std::int32_t& out) {
    std::uint64_t value;
    if (!r.expect(wire_type, kVarint) || !r.varint(value)) return false;
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return true;
}
bool read_int32(Reader& r, std::uint32_t wire_type, std::optional<std::int32_t>& out) {
    std::int32_t value;
    if (!read_int32(r, wire_type, value)) return false;
    out = value;
    return true;
}
// Reinterprets the 64 bits as two's complement, so 0xFFFFFFFFFFFFFFFF becomes -1.
bool read_int64(Reader& r, std::uint32_t wire_type, std::int64_t& out) {
    std::uint64_t value;
    if (!r.expect(wire_type, kVarint) || !r.varint(value)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

// ---- Messages ------------------------------------------------------------------------------

enum class Merge { known, unknown, failed };

// Every known field either merges or fails. Unknown is only returned when no case matches.
inline Merge merged(bool ok) { return ok ? Merge::known : Merge::failed; }

// Specialized below for each message type. Each specialization holds the field numbers of one
// message and leaves every other number to read_fields, which skips it.
template <class T>
Merge merge(Reader& r, T& m, std::uint32_t number, std::uint32_t wire_type, int budget);

// How many entries of the repeated message field `number` lie between `p` and `limit` at this
// level: a first pass over the keys that only skips values. It stops at the first key or length
// it cannot read (the decode itself then fails there, with its own error), so the count never
// exceeds the entries that decoding the same bytes appends. A group ends the count early; the
// entries after it are appended as they come.
std::size_t count_entries(const std::uint8_t* p, const std::uint8_t* limit, std::uint32_t number) {
    // The Reader ends at `limit`, so within this pass left() counts bytes to the limit of this
    // level. A failure here only stops the count; no error is reported.
    Reader r{p, limit, {}};
    std::size_t count = 0;
    while (r.p < limit) {
        std::uint32_t field, wire_type;
        if (!r.key(field, wire_type)) break;
        std::uint64_t size = 0;
        // The varint is read to move past it, then size is reset to 0 because the varint is a
        // value, not a length.
        if (wire_type == kVarint) {
            if (!r.varint(size)) break;
            size = 0;
        } else if (wire_type == kLengthDelimited) {
            if (!r.varint(size)) break;
            // Only length-delimited occurrences of `number` are counted, since these are the ones
            // append_message turns into entries.
            if (field == number) ++count;
        } else if (wire_type == kSixtyFourBit) {
            size = 8;
        } else if (wire_type == kThirtyTwoBit) {
            size = 4;
        } else {
            // Groups and stray EndGroup keys are not walked here, so counting stops and later
            // entries grow the list as they arrive.
            break;
        }
        // A length that runs past this level's limit stops the count, so later bytes are not read
        // as keys.
        if (size > r.left()) break;
        r.p += static_cast<std::size_t>(size);
    }
    return count;
}

// Entries of a repeated message are large (a Record with all its nested options is over a
// kilobyte): the list takes room once, for the entries that the bytes hold, instead of moving
// every entry at each doubling.
template <class T>
void reserve_entries(std::vector<T>& list, const Reader& r, const std::uint8_t* limit, std::uint32_t number) {
    // Without a nothrow move, a reallocation would copy every large entry instead of moving it.
    static_assert(std::is_nothrow_move_constructible_v<T>, "a reallocating list must move its entries, not copy");
    const std::size_t count = count_entries(r.p, limit, number);
    // Adds to what the list already holds, so the reservation is not smaller than what it already
    // holds.
    if (count > 0) list.reserve(list.size() + count);
}

// Called before the fields of a message are read; only messages with a repeated message field
// have anything to do.
template <class T>
void prepare(const Reader&, T&, const std::uint8_t*) {}
// Non-template overloads win over the template for an exact match. In both Records and
// FetchRoutesResponse, the repeated message field is number 1.
void prepare(const Reader& r, Records& m, const std::uint8_t* limit) { reserve_entries(m.records, r, limit, 1); }
void prepare(const Reader& r, FetchRoutesResponse& m, const std::uint8_t* limit) {
    reserve_entries(m.routes, r, limit, 1);
}

// Reads fields into `m` until `limit`; the fields have the budget `budget`.
template <class T>
bool read_fields(Reader& r, T& m, const std::uint8_t* limit, int budget) {
    // Reserves before any entry is appended, so the list reallocates at most once for the counted
    // entries.
    prepare(r, m, limit);
    // A field that runs past limit leaves p beyond it. That ends this loop, and read_nested
    // reports the overshoot.
    while (r.p < limit) {
        std::uint32_t number, wire_type;
        if (!r.key(number, wire_type)) return false;
        switch (merge(r, m, number, wire_type, budget)) {
            case Merge::known:
                break;
            case Merge::unknown:
                // Skips the unknown field with the same budget its message's fields have, so a
                // group costs one more level below that.
                if (!r.skip(number, wire_type, budget)) return false;
                break;
            case Merge::failed:
                return false;
        }
    }
    return true;
}

// Reads a nested message held by a field whose message has the budget `budget`.
template <class T>
bool read_nested(Reader& r, std::uint32_t wire_type, T& m, int budget) {
    // A wrong wire type is reported before an exhausted budget, and both are reported before the
    // length is read.
    if (!r.expect(wire_type, kLengthDelimited)) return false;
    if (budget <= 0) return r.fail("recursion limit reached");
    std::size_t size;
    if (!r.length(size)) return false;
    // length() has checked size against the bytes left in the reply, so this limit never lies
    // beyond `end`.
    const std::uint8_t* limit = r.p + size;
    if (!read_fields(r, m, limit, budget - 1)) return false;
    // read_fields only returns true once p has reached or passed limit, so a mismatch here always
    // means the last field ran past the message.
    if (r.p != limit) return r.fail("delimited length exceeded");
    return true;
}

template <class T>
bool read_message(Reader& r, std::uint32_t wire_type, std::optional<T>& m, int budget) {
    // A second occurrence of the field is read into the same object, so its fields merge onto the
    // first: repeated fields append, and singular fields are replaced.
    if (!m) m.emplace();
    return read_nested(r, wire_type, *m, budget);
}
template <class T>
bool append_message(Reader& r, std::uint32_t wire_type, std::vector<T>& list, int budget) {
    // Each occurrence becomes a new default entry at the back of the list.
    return read_nested(r, wire_type, list.emplace_back(), budget);
}

// A oneof member: merged into the member when it is the one set, else read fresh and set only
// once it has been read.
template <class Member, class Oneof, class Read>
bool read_member(Oneof& oneof, Read read) {
    // If the member is already the active one, the new value merges into it. Otherwise it is read
    // into a fresh member and stored only once the read succeeds, so a failed read leaves the
    // oneof as it was.
    if (auto* member = std::get_if<Member>(&oneof)) return read(member->value);
    Member fresh;
    if (!read(fresh.value)) return false;
    oneof = std::move(fresh);
    return true;
}
template <class Oneof>
Merge merge_tls_options(Reader& r, Oneof& tls, bool ca_cert, std::uint32_t wire_type, const char* message) {
    // ca_cert chooses the CaCert member read as bytes. Otherwise the DisableTlsVerification member
    // is read as a bool.
    const bool ok = ca_cert
                        ? read_member<CaCert>(tls, [&](Bytes& v) { return read_bytes(r, wire_type, v); })
                        : read_member<DisableTlsVerification>(tls, [&](bool& v) { return read_bool(r, wire_type, v); });
    if (ok) return Merge::known;
    // The pair names the oneof, tls_options, not the member that failed.
    r.in(message, "tls_options");
    return Merge::failed;
}

// Each merge: the known numbers of one message; a failure adds the message's and field's names.
#define HALVEN_FIELD(number, name, call) \
    case number:                         \
        if (call) return Merge::known;   \
        r.in(kMessage, name);            \
        return Merge::failed;

template <>
Merge merge(Reader&, Empty&, std::uint32_t, std::uint32_t, int) {
    // Empty has no fields, so every field is unknown and is skipped.
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, Timestamp& m, std::uint32_t number, std::uint32_t wt, int) {
    // Used by HALVEN_FIELD for the message half of the error pair.
    static constexpr const char* kMessage = "Timestamp";
    switch (number) {
        HALVEN_FIELD(1, "seconds", read_int64(r, wt, m.seconds))
        HALVEN_FIELD(2, "nanos", read_int32(r, wt, m.nanos))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, Name& m, std::uint32_t number, std::uint32_t wt, int) {
    static constexpr const char* kMessage = "Name";
    switch (number) {
        // Fields 1 to 7 are repeated, and each occurrence adds one string. Fields 8 and 9 are
        // singular, and a later occurrence replaces the value.
        HALVEN_FIELD(1, "country", append_text(r, wt, m.country))
        HALVEN_FIELD(2, "organization", append_text(r, wt, m.organization))
        HALVEN_FIELD(3, "organizational_unit", append_text(r, wt, m.organizational_unit))
        HALVEN_FIELD(4, "locality", append_text(r, wt, m.locality))
        HALVEN_FIELD(5, "province", append_text(r, wt, m.province))
        HALVEN_FIELD(6, "street_address", append_text(r, wt, m.street_address))
        HALVEN_FIELD(7, "postal_code", append_text(r, wt, m.postal_code))
        HALVEN_FIELD(8, "serial_number", read_text(r, wt, m.serial_number))
        HALVEN_FIELD(9, "common_name", read_text(r, wt, m.common_name))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, KeyUsage& m, std::uint32_t number, std::uint32_t wt, int) {
    static constexpr const char* kMessage = "KeyUsage";
    switch (number) {
        // Every usage flag is a varint read as a bool, with any nonzero value taken as true.
        HALVEN_FIELD(1, "digital_signature", read_bool(r, wt, m.digital_signature))
        HALVEN_FIELD(2, "content_commitment", read_bool(r, wt, m.content_commitment))
        HALVEN_FIELD(3, "key_encipherment", read_bool(r, wt, m.key_encipherment))
        HALVEN_FIELD(4, "data_encipherment", read_bool(r, wt, m.data_encipherment))
        HALVEN_FIELD(5, "key_agreement", read_bool(r, wt, m.key_agreement))
        HALVEN_FIELD(6, "cert_sign", read_bool(r, wt, m.cert_sign))
        HALVEN_FIELD(7, "crl_sign", read_bool(r, wt, m.crl_sign))
        HALVEN_FIELD(8, "encipher_only", read_bool(r, wt, m.encipher_only))
        HALVEN_FIELD(9, "decipher_only", read_bool(r, wt, m.decipher_only))
        HALVEN_FIELD(10, "server_auth", read_bool(r, wt, m.server_auth))
        HALVEN_FIELD(11, "client_auth", read_bool(r, wt, m.client_auth))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, CertificateInfo& m, std::uint32_t number, std::uint32_t wt, int budget) {
    static constexpr const char* kMessage = "CertificateInfo";
    switch (number) {
        // Numbers 8 and 9 have no case, so those fields are skipped as unknown. The five nested
        // messages use the same budget as this message's fields.
        HALVEN_FIELD(1, "version", read_int64(r, wt, m.version))
        HALVEN_FIELD(2, "serial", read_text(r, wt, m.serial))
        HALVEN_FIELD(3, "issuer", read_message(r, wt, m.issuer, budget))
        HALVEN_FIELD(4, "subject", read_message(r, wt, m.subject, budget))
        HALVEN_FIELD(5, "not_before", read_message(r, wt, m.not_before, budget))
        HALVEN_FIELD(6, "not_after", read_message(r, wt, m.not_after, budget))
        HALVEN_FIELD(7, "key_usage", read_message(r, wt, m.key_usage, budget))
        HALVEN_FIELD(10, "dns_names", append_text(r, wt, m.dns_names))
        HALVEN_FIELD(11, "email_addresses", append_text(r, wt, m.email_addresses))
        HALVEN_FIELD(12, "ip_addresses", append_text(r, wt, m.ip_addresses))
        HALVEN_FIELD(13, "uris", append_text(r, wt, m.uris))
        HALVEN_FIELD(14, "permitted_dns_domains_critical", read_bool(r, wt, m.permitted_dns_domains_critical))
        HALVEN_FIELD(15, "permitted_dns_domains", append_text(r, wt, m.permitted_dns_domains))
        HALVEN_FIELD(16, "excluded_dns_domains", append_text(r, wt, m.excluded_dns_domains))
        HALVEN_FIELD(17, "permitted_ip_ranges", append_text(r, wt, m.permitted_ip_ranges))
        HALVEN_FIELD(18, "excluded_ip_ranges", append_text(r, wt, m.excluded_ip_ranges))
        HALVEN_FIELD(19, "permitted_email_addresses", append_text(r, wt, m.permitted_email_addresses))
        HALVEN_FIELD(20, "excluded_email_addresses", append_text(r, wt, m.excluded_email_addresses))
        HALVEN_FIELD(21, "permitted_uri_domains", append_text(r, wt, m.permitted_uri_domains))
        HALVEN_FIELD(22, "excluded_uri_domains", append_text(r, wt, m.excluded_uri_domains))
        HALVEN_FIELD(23, "error", read_text(r, wt, m.error))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, Certificate& m, std::uint32_t number, std::uint32_t wt, int budget) {
    static constexpr const char* kMessage = "Certificate";
    switch (number) {
        // Cert and key are kept as raw bytes without a UTF-8 check. Info is a nested message that
        // merges when it is repeated.
        HALVEN_FIELD(1, "cert", read_bytes(r, wt, m.cert))
        HALVEN_FIELD(2, "key", read_bytes(r, wt, m.key))
        HALVEN_FIELD(3, "info", read_message(r, wt, m.info, budget))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, ClientCertFromStore& m, std::uint32_t number, std::uint32_t wt, int) {
    static constexpr const char* kMessage = "ClientCertFromStore";
    switch (number) {
        HALVEN_FIELD(1, "issuer_filter", read_text(r, wt, m.issuer_filter))
        HALVEN_FIELD(2, "subject_filter", read_text(r, wt, m.subject_filter))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, Connection& m, std::uint32_t number, std::uint32_t wt, int budget) {
    static constexpr const char* kMessage = "Connection";
    switch (number) {
        // Field 8 has no case and is skipped. Fields 5 and 6 are the tls_options oneof and are
        // handled below, outside HALVEN_FIELD.
        HALVEN_FIELD(1, "name", read_text(r, wt, m.name))
        HALVEN_FIELD(2, "remote_addr", read_text(r, wt, m.remote_addr))
        HALVEN_FIELD(3, "listen_addr", read_text(r, wt, m.listen_addr))
        HALVEN_FIELD(4, "halven_url", read_text(r, wt, m.halven_url))
        HALVEN_FIELD(7, "client_cert", read_message(r, wt, m.client_cert, budget))
        HALVEN_FIELD(9, "client_cert_from_store", read_message(r, wt, m.client_cert_from_store, budget))
        HALVEN_FIELD(10, "protocol", read_int32(r, wt, m.protocol))
        HALVEN_FIELD(11, "autostart", read_bool(r, wt, m.autostart))
        // The two members of the tls_options oneof: disable_tls_verification, ca_cert.
        case 5:
            // Field 5 is read as DisableTlsVerification.
            return merge_tls_options(r, m.tls_options, false, wt, kMessage);
        case 6:
            // Field 6 is read as CaCert.
            return merge_tls_options(r, m.tls_options, true, wt, kMessage);
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, Record& m, std::uint32_t number, std::uint32_t wt, int budget) {
    static constexpr const char* kMessage = "Record";
    switch (number) {
        // Tags append one string per occurrence. Conn is nested and merges on repetition.
        HALVEN_FIELD(1, "id", read_text(r, wt, m.id))
        HALVEN_FIELD(2, "tags", append_text(r, wt, m.tags))
        HALVEN_FIELD(3, "conn", read_message(r, wt, m.conn, budget))
        HALVEN_FIELD(4, "source", read_text(r, wt, m.source))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, Records& m, std::uint32_t number, std::uint32_t wt, int budget) {
    static constexpr const char* kMessage = "Records";
    // Each occurrence of field 1 appends one Record, with room reserved earlier by prepare.
    switch (number) { HALVEN_FIELD(1, "records", append_message(r, wt, m.records, budget)) }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, Selector& m, std::uint32_t number, std::uint32_t wt, int) {
    static constexpr const char* kMessage = "Selector";
    switch (number) {
        // Ids and tags append. For all, any nonzero varint counts as set.
        HALVEN_FIELD(1, "all", read_bool(r, wt, m.all))
        HALVEN_FIELD(2, "ids", append_text(r, wt, m.ids))
        HALVEN_FIELD(3, "tags", append_text(r, wt, m.tags))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, ExportRequest& m, std::uint32_t number, std::uint32_t wt, int budget) {
    static constexpr const char* kMessage = "ExportRequest";
    switch (number) {
        // Selector is nested and merges when it occurs twice. Format is kept as its int32 value,
        // with no check against known values.
        HALVEN_FIELD(1, "selector", read_message(r, wt, m.selector, budget))
        HALVEN_FIELD(2, "remove_tags", read_bool(r, wt, m.remove_tags))
        HALVEN_FIELD(3, "format", read_int32(r, wt, m.format))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, ConfigData& m, std::uint32_t number, std::uint32_t wt, int) {
    static constexpr const char* kMessage = "ConfigData";
    // The data is raw bytes, so it is not checked as UTF-8.
    switch (number) { HALVEN_FIELD(1, "data", read_bytes(r, wt, m.data)) }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, ImportRequest& m, std::uint32_t number, std::uint32_t wt, int) {
    static constexpr const char* kMessage = "ImportRequest";
    switch (number) {
        // Origin is text and must be valid UTF-8. Data is raw bytes.
        HALVEN_FIELD(1, "origin", read_text(r, wt, m.origin))
        HALVEN_FIELD(2, "data", read_bytes(r, wt, m.data))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, GetTagsResponse& m, std::uint32_t number, std::uint32_t wt, int) {
    static constexpr const char* kMessage = "GetTagsResponse";
    // One tag string is appended per occurrence.
    switch (number) { HALVEN_FIELD(1, "tags", append_text(r, wt, m.tags)) }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, ListenerUpdateRequest& m, std::uint32_t number, std::uint32_t wt, int) {
    static constexpr const char* kMessage = "ListenerUpdateRequest";
    switch (number) {
        // Connection ids append, and connected is a bool.
        HALVEN_FIELD(1, "connection_ids", append_text(r, wt, m.connection_ids))
        HALVEN_FIELD(2, "connected", read_bool(r, wt, m.connected))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, ListenerStatus& m, std::uint32_t number, std::uint32_t wt, int) {
    static constexpr const char* kMessage = "ListenerStatus";
    switch (number) {
        // Listen_addr and last_error are singular texts, and a repeated one replaces the earlier
        // value.
        HALVEN_FIELD(1, "listening", read_bool(r, wt, m.listening))
        HALVEN_FIELD(2, "listen_addr", read_text(r, wt, m.listen_addr))
        HALVEN_FIELD(3, "last_error", read_text(r, wt, m.last_error))
    }
    return Merge::unknown;
}

// One entry of the listeners map. The entry itself adds no pair to an error: a failure inside its
// value carries the value's own pair, and the map field adds (ListenerStatusResponse, listeners).
struct ListenerEntry {
    // Starts empty, so an entry without field 1 is stored under the empty key.
    std::string key;
    ListenerStatus value;
};
template <>
Merge merge(Reader& r, ListenerEntry& m, std::uint32_t number, std::uint32_t wt, int budget) {
    switch (number) {
        case 1:
            // No pair is added here, so the error context lists only the value's pair and the map
            // field's pair.
            return merged(read_text(r, wt, m.key));
        case 2:
            // The value keeps the entry's budget, so a map entry costs one nesting level more than
            // a plain message field.
            return merged(read_nested(r, wt, m.value, budget));
    }
    return Merge::unknown;
}
// The entry is decoded in full before it is stored, so a failed entry adds nothing to the map.
bool read_listener_entry(Reader& r, std::uint32_t wt, ListenerStatusResponse& m, int budget) {
    ListenerEntry entry;
    if (!read_nested(r, wt, entry, budget)) return false;
    // insert_or_assign means a later entry with the same key replaces an earlier one.
    m.listeners.insert_or_assign(std::move(entry.key), std::move(entry.value));
    return true;
}

template <>
Merge merge(Reader& r, ListenerStatusResponse& m, std::uint32_t number, std::uint32_t wt, int budget) {
    static constexpr const char* kMessage = "ListenerStatusResponse";
    // Each occurrence of field 1 is one map entry.
    switch (number) { HALVEN_FIELD(1, "listeners", read_listener_entry(r, wt, m, budget)) }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, StatusUpdatesRequest& m, std::uint32_t number, std::uint32_t wt, int) {
    static constexpr const char* kMessage = "StatusUpdatesRequest";
    // Field 1 is the only known field, and any other number is skipped.
    switch (number) { HALVEN_FIELD(1, "connection_id", read_text(r, wt, m.connection_id)) }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, ConnectionStatusUpdate& m, std::uint32_t number, std::uint32_t wt, int budget) {
    static constexpr const char* kMessage = "ConnectionStatusUpdate";
    switch (number) {
        // Status is kept as its int32 value. The ts field is a nested Timestamp read with this
        // message's budget.
        HALVEN_FIELD(1, "id", read_text(r, wt, m.id))
        HALVEN_FIELD(2, "peer_addr", read_text(r, wt, m.peer_addr))
        HALVEN_FIELD(3, "status", read_int32(r, wt, m.status))
        HALVEN_FIELD(4, "last_error", read_text(r, wt, m.last_error))
        HALVEN_FIELD(5, "auth_url", read_text(r, wt, m.auth_url))
        HALVEN_FIELD(6, "ts", read_message(r, wt, m.ts, budget))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, FetchRoutesRequest& m, std::uint32_t number, std::uint32_t wt, int budget) {
    static constexpr const char* kMessage = "FetchRoutesRequest";
    switch (number) {
        // Field 1 is the URL. Fields 2 and 3 are the tls_options oneof. Fields 4 and 5 are nested
        // certificate sources.
        HALVEN_FIELD(1, "server_url", read_text(r, wt, m.server_url))
        HALVEN_FIELD(4, "client_cert", read_message(r, wt, m.client_cert, budget))
        HALVEN_FIELD(5, "client_cert_from_store", read_message(r, wt, m.client_cert_from_store, budget))
        // The two members of the tls_options oneof: disable_tls_verification, ca_cert.
        case 2:
            // Field 2 is read as DisableTlsVerification.
            return merge_tls_options(r, m.tls_options, false, wt, kMessage);
        case 3:
            // Field 3 is read as CaCert.
            return merge_tls_options(r, m.tls_options, true, wt, kMessage);
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, PortalRoute& m, std::uint32_t number, std::uint32_t wt, int) {
    static constexpr const char* kMessage = "PortalRoute";
    switch (number) {
        // All seven fields are singular texts, and a later occurrence replaces an earlier one.
        HALVEN_FIELD(1, "id", read_text(r, wt, m.id))
        HALVEN_FIELD(2, "name", read_text(r, wt, m.name))
        HALVEN_FIELD(3, "type", read_text(r, wt, m.type))
        HALVEN_FIELD(4, "from", read_text(r, wt, m.from))
        HALVEN_FIELD(5, "description", read_text(r, wt, m.description))
        HALVEN_FIELD(6, "connect_command", read_text(r, wt, m.connect_command))
        HALVEN_FIELD(7, "logo_url", read_text(r, wt, m.logo_url))
    }
    return Merge::unknown;
}

template <>
Merge merge(Reader& r, FetchRoutesResponse& m, std::uint32_t number, std::uint32_t wt, int budget) {
    static constexpr const char* kMessage = "FetchRoutesResponse";
    // Each occurrence of field 1 appends one PortalRoute, with room reserved by prepare.
    switch (number) { HALVEN_FIELD(1, "routes", append_message(r, wt, m.routes, budget)) }
    return Merge::unknown;
}

#undef HALVEN_FIELD

}  // namespace

// Empty input leaves the value-initialized T. The top level has no delimited-length check because
// its limit is the end of the reply itself.
template <class T>
DecodeResult<T> decode_message(std::span<const std::uint8_t> message) {
    Reader reader{message.data(), message.data() + message.size(), {}};
    T value{};
    // On failure, the error holds the description and the pairs added while unwinding. A partly
    // filled value is discarded.
    if (!read_fields(reader, value, reader.end, kNestingBudget)) return halven::Unexpected(std::move(reader.error));
    return value;
}

// The template is defined only in this file, so each message type decoded elsewhere needs an
// explicit instantiation here.
template DecodeResult<Timestamp> decode_message(std::span<const std::uint8_t>);
template DecodeResult<Empty> decode_message(std::span<const std::uint8_t>);
template DecodeResult<Name> decode_message(std::span<const std::uint8_t>);
template DecodeResult<KeyUsage> decode_message(std::span<const std::uint8_t>);
template DecodeResult<CertificateInfo> decode_message(std::span<const std::uint8_t>);
template DecodeResult<Certificate> decode_message(std::span<const std::uint8_t>);
template DecodeResult<ClientCertFromStore> decode_message(std::span<const std::uint8_t>);
template DecodeResult<Connection> decode_message(std::span<const std::uint8_t>);
template DecodeResult<Record> decode_message(std::span<const std::uint8_t>);
template DecodeResult<Records> decode_message(std::span<const std::uint8_t>);
template DecodeResult<Selector> decode_message(std::span<const std::uint8_t>);
template DecodeResult<ExportRequest> decode_message(std::span<const std::uint8_t>);
template DecodeResult<ConfigData> decode_message(std::span<const std::uint8_t>);
template DecodeResult<ImportRequest> decode_message(std::span<const std::uint8_t>);
template DecodeResult<GetTagsResponse> decode_message(std::span<const std::uint8_t>);
template DecodeResult<ListenerUpdateRequest> decode_message(std::span<const std::uint8_t>);
template DecodeResult<ListenerStatus> decode_message(std::span<const std::uint8_t>);
template DecodeResult<ListenerStatusResponse> decode_message(std::span<const std::uint8_t>);
template DecodeResult<StatusUpdatesRequest> decode_message(std::span<const std::uint8_t>);
template DecodeResult<ConnectionStatusUpdate> decode_message(std::span<const std::uint8_t>);
template DecodeResult<FetchRoutesRequest> decode_message(std::span<const std::uint8_t>);
template DecodeResult<PortalRoute> decode_message(std::span<const std::uint8_t>);
template DecodeResult<FetchRoutesResponse> decode_message(std::span<const std::uint8_t>);

// These named, non-template functions convert to the Decoder pointer type that the clients pass to
// call_unary.
DecodeResult<Records> decode_records(std::span<const std::uint8_t> m) { return decode_message<Records>(m); }
DecodeResult<Record> decode_record(std::span<const std::uint8_t> m) { return decode_message<Record>(m); }
DecodeResult<Empty> decode_empty(std::span<const std::uint8_t> m) { return decode_message<Empty>(m); }
DecodeResult<GetTagsResponse> decode_get_tags_response(std::span<const std::uint8_t> m) {
    return decode_message<GetTagsResponse>(m);
}
DecodeResult<ConfigData> decode_config_data(std::span<const std::uint8_t> m) { return decode_message<ConfigData>(m); }
DecodeResult<FetchRoutesResponse> decode_fetch_routes_response(std::span<const std::uint8_t> m) {
    return decode_message<FetchRoutesResponse>(m);
}
DecodeResult<ListenerStatusResponse> decode_listener_status_response(std::span<const std::uint8_t> m) {
    return decode_message<ListenerStatusResponse>(m);
}
DecodeResult<ConnectionStatusUpdate> decode_connection_status_update(std::span<const std::uint8_t> m) {
    return decode_message<ConnectionStatusUpdate>(m);
}

}  // namespace halven::cli
