// Readers of the page's command arguments.
//
// Every message has a table of its fields in declaration order: the member key, whether the
// member is required, and how its value is read into the message. One generic reader walks an
// object (in ascending key order) or an array (in table order) against that table, so the order of
// errors is the same for every message.
#include <array>
#include <bitset>
#include <limits>

#include "proto/json/json.hpp"
#include "proto/json/text_escape.hpp"

namespace halven::cli {
namespace {

using nlohmann::json;
// A step that may fail: nothing on success, the refusal text otherwise.
using Status = std::optional<std::string>;

// Builds the refusal for a value of the wrong kind: an integer where a boolean belongs gives
// "invalid type: integer `1`, expected a boolean". describe_json_value supplies the description of
// the value.
halven::Unexpected<std::string> invalid_type(const json& value, std::string_view expected) {
    std::string text = "invalid type: " + describe_json_value(value) + ", expected ";
    text += expected;
    return halven::Unexpected(std::move(text));
}

// Builds the refusal for a value of the right kind that is out of range or shape. For example, 300
// read as a byte gives "invalid value: integer `300`, expected u8".
halven::Unexpected<std::string> invalid_value(const json& value, std::string_view expected) {
    std::string text = "invalid value: " + describe_json_value(value) + ", expected ";
    text += expected;
    return halven::Unexpected(std::move(text));
}

// ----- value forms -----------------------------------------------------------------------------

JsonResult<bool> read_bool(const json& value) {
    // Only JSON true and false pass; 0, 1 and the string "true" are refused as the wrong kind.
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

// An integer of [min, max]; a floating-point number is of the wrong kind even when whole.
template <class Int>
JsonResult<Int> read_integer(const json& value, std::string_view expected) {
    // The parser holds non-negative integers as unsigned, so this branch checks only the upper
    // bound. For Int = std::int64_t, 9223372036854775808 lands here and is refused as an invalid
    // value instead of wrapping in the cast.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
            return invalid_value(value, expected);
        }
        return static_cast<Int>(n);
    }
    // With unsigned values taken above, only negative integers reach this branch. Both bounds are
    // checked, so -1 read as u8 gives "invalid value: integer `-1`, expected u8".
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
            return invalid_value(value, expected);
        }
        return static_cast<Int>(n);
    }
    // Floating-point numbers, strings, null, arrays and objects all end here, so 2.0 read as i32
    // gives "invalid type: floating point `2.0`, expected i32".
    return invalid_type(value, expected);
}

// The expected text is the bare type name, which both refusals of read_integer put after
// "expected".
JsonResult<std::int32_t> read_i32(const json& value) { return read_integer<std::int32_t>(value, "i32"); }
JsonResult<std::int64_t> read_i64(const json& value) { return read_integer<std::int64_t>(value, "i64"); }

// The value must be an array, and each element is checked in order to be a string. So ["a", 1] is
// refused at its second element as "invalid type: integer `1`, expected a string". An empty array
// gives an empty list.
JsonResult<std::vector<std::string>> read_list(const json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<std::string> list;
    list.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) return invalid_type(element, "a string");
        list.push_back(element.get<std::string>());
    }
    return list;
}

// Bytes are an array of integers, each read as u8 through read_integer. So 255 is kept, 256 and -1
// are invalid values, and 1.0 is an invalid type. An empty array gives empty bytes.
JsonResult<Bytes> read_bytes(const json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    Bytes bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
        HALVEN_TRY(byte, read_integer<std::uint8_t>(element, "u8"));
        bytes.push_back(byte);
    }
    return bytes;
}

// ----- the generic message reader ---------------------------------------------------------------

template <class T>
struct FieldSpec {
    // The exact member key, which is also the name that the "missing field" and "duplicate field"
    // refusals give.
    std::string_view key;
    // A required member that is absent is refused after the walk, and one given as null is passed
    // to its reader, which refuses null. An optional member that is absent or null keeps the
    // value-initialised default from read_message.
    bool required;
    // Reads a value into its field; never called with null for an optional field.
    Status (*read)(const json& value, T& message);
};

// Reads with `Reader` and stores the value in the member `Member`.
template <auto Member, auto Reader, class T>
Status assign(const json& value, T& message) {
    // Reader is a plain function such as read_list or name_from_json, and its success type must be
    // assignable to the member; a nested reader's std::optional result fills an optional member.
    // On failure only the refusal text is kept and the member is not assigned.
    auto result = Reader(value);
    if (!result) return std::move(result).error();
    message.*Member = std::move(*result);
    return std::nullopt;
}

// req and opt differ only in the required flag. Each table lists its entries in declaration order,
// which the key matchers rely on.
template <class T>
constexpr FieldSpec<T> req(std::string_view key, Status (*read)(const json&, T&)) {
    return {key, true, read};
}
template <class T>
constexpr FieldSpec<T> opt(std::string_view key, Status (*read)(const json&, T&)) {
    return {key, false, read};
}

// A linear search whose result is the key's position in the table, cast to the field enum, so the
// table order must match the enum's declaration order. For example, "tags" in kRecordFields is
// position 1, RecordField::Tags. Keys compare byte for byte, so "Tags" matches nothing.
template <class Field, std::size_t N, class T>
std::optional<Field> match_field(const std::array<FieldSpec<T>, N>& fields, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == key) return static_cast<Field>(i);
    }
    return std::nullopt;
}

// Reads one message from an object, or from an array in table order. Any other kind, null
// included, is refused with the message's name: 5 read as a Record gives "invalid type: integer
// `5`, expected struct Record".
template <class T, class Field, std::size_t N>
JsonResult<T> read_message(const json& value, const std::array<FieldSpec<T>, N>& fields,
                           std::optional<Field> (*match)(std::string_view), const MessageExpecting& expecting) {
    // Value-initialised, so fields skipped as absent or null keep their defaults.
    T message{};
    if (value.is_object()) {
        std::bitset<N> seen;
        // nlohmann::json keeps object members sorted by the bytes of their keys.
        for (auto member = value.begin(); member != value.end(); ++member) {
            const auto field = match(member.key());
            if (!field) continue;  // not ours: its value is not looked at
            const auto i = static_cast<std::size_t>(*field);
            if (seen[i]) {
                return halven::Unexpected("duplicate field `" + std::string(fields[i].key) + "`");
            }
            // Marked before the null check, so an optional member given as null still counts as
            // present.
            seen[i] = true;
            if (!fields[i].required && member->is_null()) continue;
            // The first bad value in key order ends the read, so it is reported even when a
            // required member is also missing.
            if (auto error = fields[i].read(*member, message)) return halven::Unexpected(std::move(*error));
        }
        // Missing required members are named in table order, and only after every present member
        // has been read without error. For a Record, {} gives "missing field `tags`", while {"id":
        // 1} gives the type refusal for `id` instead.
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].required && !seen[i]) {
                return halven::Unexpected("missing field `" + std::string(fields[i].key) + "`");
            }
        }
        return message;
    }
    if (value.is_array()) {
        // Here position i is field i, and keys play no part.
        const std::size_t length = value.size();
        for (std::size_t i = 0; i < N; ++i) {
            // The short-array refusal comes only when the walk reaches the first missing position,
            // so a bad element before it is reported first. A Record given as [null, ["a"]] reads
            // `id` and `tags`, then gives "invalid length 2, expected struct Record with 4
            // elements".
            if (i >= length) {
                std::string text = "invalid length " + std::to_string(length) + ", expected ";
                text += expecting.with_elements;
                return halven::Unexpected(std::move(text));
            }
            const json& element = value[i];
            // Null skips an optional position here just as an absent member is skipped in the
            // object form. A required position holding null goes to its reader and is refused.
            if (!fields[i].required && element.is_null()) continue;
            if (auto error = fields[i].read(element, message)) return halven::Unexpected(std::move(*error));
        }
        // Extra elements are refused only after all N fields have been read, so a bad value among
        // the first N is named before the length. [null, [], null, null, 0] read as a Record gives
        // "invalid length 5, expected fewer elements in array".
        if (length > N) {
            return halven::Unexpected("invalid length " + std::to_string(length) +
                                      ", expected fewer elements in array");
        }
        return message;
    }
    return invalid_type(value, expecting.message);
}

// A nested message: null is absent.
template <class T, class Field, std::size_t N>
JsonResult<std::optional<T>> read_nested(const json& value, const std::array<FieldSpec<T>, N>& fields,
                                         std::optional<Field> (*match)(std::string_view),
                                         const MessageExpecting& expecting) {
    // Null is taken as absent here, before read_message could refuse it. That is why the nested
    // readers accept null and the top-level readers do not.
    if (value.is_null()) return std::optional<T>{};
    HALVEN_TRY(message, read_message(value, fields, match, expecting));
    return std::optional<T>(std::move(message));
}

// ----- field tables (declaration order) --------------------------------------------------------

using Tls = TlsOptions;

// Every Name member is required: serialNumber and commonName are single strings, and the rest are
// lists of strings.
const std::array<FieldSpec<Name>, 9> kNameFields{
    req<Name>("country", assign<&Name::country, read_list>),
    req<Name>("organization", assign<&Name::organization, read_list>),
    req<Name>("organizationalUnit", assign<&Name::organizational_unit, read_list>),
    req<Name>("locality", assign<&Name::locality, read_list>),
    req<Name>("province", assign<&Name::province, read_list>),
    req<Name>("streetAddress", assign<&Name::street_address, read_list>),
    req<Name>("postalCode", assign<&Name::postal_code, read_list>),
    req<Name>("serialNumber", assign<&Name::serial_number, string_from_json>),
    req<Name>("commonName", assign<&Name::common_name, string_from_json>),
};

// All eleven key usages are required booleans, so a KeyUsage given as an object must name each of
// them.
const std::array<FieldSpec<KeyUsage>, 11> kKeyUsageFields{
    req<KeyUsage>("digitalSignature", assign<&KeyUsage::digital_signature, read_bool>),
    req<KeyUsage>("contentCommitment", assign<&KeyUsage::content_commitment, read_bool>),
    req<KeyUsage>("keyEncipherment", assign<&KeyUsage::key_encipherment, read_bool>),
    req<KeyUsage>("dataEncipherment", assign<&KeyUsage::data_encipherment, read_bool>),
    req<KeyUsage>("keyAgreement", assign<&KeyUsage::key_agreement, read_bool>),
    req<KeyUsage>("certSign", assign<&KeyUsage::cert_sign, read_bool>),
    req<KeyUsage>("crlSign", assign<&KeyUsage::crl_sign, read_bool>),
    req<KeyUsage>("encipherOnly", assign<&KeyUsage::encipher_only, read_bool>),
    req<KeyUsage>("decipherOnly", assign<&KeyUsage::decipher_only, read_bool>),
    req<KeyUsage>("serverAuth", assign<&KeyUsage::server_auth, read_bool>),
    req<KeyUsage>("clientAuth", assign<&KeyUsage::client_auth, read_bool>),
};

using CI = CertificateInfo;
// Of the 21 members, only issuer, subject, notBefore, notAfter, keyUsage and error may be absent
// or null. notBefore and notAfter are date-time strings read by timestamp_from_json, and version
// must fit an i64.
const std::array<FieldSpec<CI>, 21> kCertificateInfoFields{
    req<CI>("version", assign<&CI::version, read_i64>),
    req<CI>("serial", assign<&CI::serial, string_from_json>),
    opt<CI>("issuer", assign<&CI::issuer, name_from_json>),
    opt<CI>("subject", assign<&CI::subject, name_from_json>),
    opt<CI>("notBefore", assign<&CI::not_before, timestamp_from_json>),
    opt<CI>("notAfter", assign<&CI::not_after, timestamp_from_json>),
    opt<CI>("keyUsage", assign<&CI::key_usage, key_usage_from_json>),
    req<CI>("dnsNames", assign<&CI::dns_names, read_list>),
    req<CI>("emailAddresses", assign<&CI::email_addresses, read_list>),
    req<CI>("ipAddresses", assign<&CI::ip_addresses, read_list>),
    req<CI>("uris", assign<&CI::uris, read_list>),
    req<CI>("permittedDnsDomainsCritical", assign<&CI::permitted_dns_domains_critical, read_bool>),
    req<CI>("permittedDnsDomains", assign<&CI::permitted_dns_domains, read_list>),
    req<CI>("excludedDnsDomains", assign<&CI::excluded_dns_domains, read_list>),
    req<CI>("permittedIpRanges", assign<&CI::permitted_ip_ranges, read_list>),
    req<CI>("excludedIpRanges", assign<&CI::excluded_ip_ranges, read_list>),
    req<CI>("permittedEmailAddresses", assign<&CI::permitted_email_addresses, read_list>),
    req<CI>("excludedEmailAddresses", assign<&CI::excluded_email_addresses, read_list>),
    req<CI>("permittedUriDomains", assign<&CI::permitted_uri_domains, read_list>),
    req<CI>("excludedUriDomains", assign<&CI::excluded_uri_domains, read_list>),
    opt<CI>("error", assign<&CI::error, string_from_json>),
};

// Only `cert` is required. `key` is bytes like `cert`, and `info` is a nested CertificateInfo in
// which null means absent.
const std::array<FieldSpec<Certificate>, 3> kCertificateFields{
    req<Certificate>("cert", assign<&Certificate::cert, read_bytes>),
    opt<Certificate>("key", assign<&Certificate::key, read_bytes>),
    opt<Certificate>("info", assign<&Certificate::info, certificate_info_from_json>),
};

using Store = ClientCertFromStore;
// Both filters are optional, so {} and [null, null] each read as a store with no filters.
const std::array<FieldSpec<Store>, 2> kClientCertFromStoreFields{
    opt<Store>("issuerFilter", assign<&Store::issuer_filter, string_from_json>),
    opt<Store>("subjectFilter", assign<&Store::subject_filter, string_from_json>),
};

using Conn = Connection;
// Only remoteAddr is required, and protocol is read as an i32. A null tlsOptions is skipped before
// tls_options_from_json is reached, so the member keeps its value-initialised default.
const std::array<FieldSpec<Conn>, 9> kConnectionFields{
    opt<Conn>("name", assign<&Conn::name, string_from_json>),
    opt<Conn>("protocol", assign<&Conn::protocol, read_i32>),
    req<Conn>("remoteAddr", assign<&Conn::remote_addr, string_from_json>),
    opt<Conn>("listenAddr", assign<&Conn::listen_addr, string_from_json>),
    opt<Conn>("halvenUrl", assign<&Conn::halven_url, string_from_json>),
    opt<Conn>("clientCert", assign<&Conn::client_cert, certificate_from_json>),
    opt<Conn>("clientCertFromStore", assign<&Conn::client_cert_from_store, client_cert_from_store_from_json>),
    opt<Conn>("autostart", assign<&Conn::autostart, read_bool>),
    opt<Conn>("tlsOptions", assign<&Conn::tls_options, tls_options_from_json>),
};

// tags is the only required member of a Record; conn is a nested Connection in which null means
// absent.
const std::array<FieldSpec<Record>, 4> kRecordFields{
    opt<Record>("id", assign<&Record::id, string_from_json>),
    req<Record>("tags", assign<&Record::tags, read_list>),
    opt<Record>("conn", assign<&Record::conn, connection_from_json>),
    opt<Record>("source", assign<&Record::source, string_from_json>),
};

// All three Selector members are required, so {"all": true} alone is refused as "missing field
// `ids`".
const std::array<FieldSpec<Selector>, 3> kSelectorFields{
    req<Selector>("all", assign<&Selector::all, read_bool>),
    req<Selector>("ids", assign<&Selector::ids, read_list>),
    req<Selector>("tags", assign<&Selector::tags, read_list>),
};

// selector may be absent or null, while removeTags and format are required, with format read as an
// i32.
const std::array<FieldSpec<ExportRequest>, 3> kExportRequestFields{
    opt<ExportRequest>("selector", assign<&ExportRequest::selector, selector_from_json>),
    req<ExportRequest>("removeTags", assign<&ExportRequest::remove_tags, read_bool>),
    req<ExportRequest>("format", assign<&ExportRequest::format, read_i32>),
};

using Update = ListenerUpdateRequest;
const std::array<FieldSpec<Update>, 2> kListenerUpdateRequestFields{
    req<Update>("connectionIds", assign<&Update::connection_ids, read_list>),
    req<Update>("connected", assign<&Update::connected, read_bool>),
};

using Fetch = FetchRoutesRequest;
// serverUrl is required. The client certificate, the store lookup and the TLS options are optional
// and are read with the same readers as in a Connection.
const std::array<FieldSpec<Fetch>, 4> kFetchRoutesRequestFields{
    req<Fetch>("serverUrl", assign<&Fetch::server_url, string_from_json>),
    opt<Fetch>("clientCert", assign<&Fetch::client_cert, certificate_from_json>),
    opt<Fetch>("clientCertFromStore", assign<&Fetch::client_cert_from_store, client_cert_from_store_from_json>),
    opt<Fetch>("tlsOptions", assign<&Fetch::tls_options, tls_options_from_json>),
};

// Variant names are compared exactly, so "DisableTlsVerification" is an unknown variant.
constexpr std::string_view kDisableTlsVerification = "disableTlsVerification";
constexpr std::string_view kCaCert = "caCert";

}  // namespace

// ----- key matchers and expectation texts ------------------------------------------------------

std::optional<RecordField> record_field_from_str(std::string_view key) {
    // Each matcher searches its own message's table, so a new member must go into the table and
    // into the field enum at the same position.
    return match_field<RecordField>(kRecordFields, key);
}
std::optional<ConnectionField> connection_field_from_str(std::string_view key) {
    return match_field<ConnectionField>(kConnectionFields, key);
}
std::optional<CertificateField> certificate_field_from_str(std::string_view key) {
    return match_field<CertificateField>(kCertificateFields, key);
}
std::optional<CertificateInfoField> certificate_info_field_from_str(std::string_view key) {
    return match_field<CertificateInfoField>(kCertificateInfoFields, key);
}
std::optional<NameField> name_field_from_str(std::string_view key) { return match_field<NameField>(kNameFields, key); }
std::optional<KeyUsageField> key_usage_field_from_str(std::string_view key) {
    return match_field<KeyUsageField>(kKeyUsageFields, key);
}
std::optional<ClientCertFromStoreField> client_cert_from_store_field_from_str(std::string_view key) {
    return match_field<ClientCertFromStoreField>(kClientCertFromStoreFields, key);
}
std::optional<SelectorField> selector_field_from_str(std::string_view key) {
    return match_field<SelectorField>(kSelectorFields, key);
}
std::optional<ExportRequestField> export_request_field_from_str(std::string_view key) {
    return match_field<ExportRequestField>(kExportRequestFields, key);
}
std::optional<ListenerUpdateRequestField> listener_update_request_field_from_str(std::string_view key) {
    return match_field<ListenerUpdateRequestField>(kListenerUpdateRequestFields, key);
}
std::optional<FetchRoutesRequestField> fetch_routes_request_field_from_str(std::string_view key) {
    return match_field<FetchRoutesRequestField>(kFetchRoutesRequestFields, key);
}

// These texts are written by hand. The count in with_elements and in `fields` must match the size
// of the message's table, here 4 for kRecordFields.
MessageExpecting record_expecting() { return {"struct Record", "struct Record with 4 elements", 4}; }
MessageExpecting connection_expecting() { return {"struct Connection", "struct Connection with 9 elements", 9}; }
MessageExpecting certificate_expecting() { return {"struct Certificate", "struct Certificate with 3 elements", 3}; }
MessageExpecting certificate_info_expecting() {
    return {"struct CertificateInfo", "struct CertificateInfo with 21 elements", 21};
}
MessageExpecting name_expecting() { return {"struct Name", "struct Name with 9 elements", 9}; }
MessageExpecting key_usage_expecting() { return {"struct KeyUsage", "struct KeyUsage with 11 elements", 11}; }
MessageExpecting client_cert_from_store_expecting() {
    return {"struct ClientCertFromStore", "struct ClientCertFromStore with 2 elements", 2};
}
MessageExpecting selector_expecting() { return {"struct Selector", "struct Selector with 3 elements", 3}; }
MessageExpecting export_request_expecting() {
    return {"struct ExportRequest", "struct ExportRequest with 3 elements", 3};
}
MessageExpecting listener_update_request_expecting() {
    return {"struct ListenerUpdateRequest", "struct ListenerUpdateRequest with 2 elements", 2};
}
MessageExpecting fetch_routes_request_expecting() {
    return {"struct FetchRoutesRequest", "struct FetchRoutesRequest with 4 elements", 4};
}

// ----- readers -----------------------------------------------------------------------------------

JsonResult<std::string> string_from_json(const nlohmann::json& value) {
    // Only a JSON string passes, and numbers and booleans are not turned into text: 5 gives
    // "invalid type: integer `5`, expected a string".
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

// Top-level readers go straight to read_message, so a null argument is refused, e.g. "invalid
// type: null, expected struct Record".
JsonResult<Record> record_from_json(const nlohmann::json& value) {
    return read_message(value, kRecordFields, record_field_from_str, record_expecting());
}
JsonResult<Selector> selector_from_json(const nlohmann::json& value) {
    return read_message(value, kSelectorFields, selector_field_from_str, selector_expecting());
}
JsonResult<ExportRequest> export_request_from_json(const nlohmann::json& value) {
    return read_message(value, kExportRequestFields, export_request_field_from_str, export_request_expecting());
}
JsonResult<ListenerUpdateRequest> listener_update_request_from_json(const nlohmann::json& value) {
    return read_message(value, kListenerUpdateRequestFields, listener_update_request_field_from_str,
                        listener_update_request_expecting());
}
JsonResult<FetchRoutesRequest> fetch_routes_request_from_json(const nlohmann::json& value) {
    return read_message(value, kFetchRoutesRequestFields, fetch_routes_request_field_from_str,
                        fetch_routes_request_expecting());
}

// Nested readers go through read_nested, so null gives an absent message instead of a refusal.
JsonResult<std::optional<Connection>> connection_from_json(const nlohmann::json& value) {
    return read_nested(value, kConnectionFields, connection_field_from_str, connection_expecting());
}
JsonResult<std::optional<Certificate>> certificate_from_json(const nlohmann::json& value) {
    return read_nested(value, kCertificateFields, certificate_field_from_str, certificate_expecting());
}
JsonResult<std::optional<CertificateInfo>> certificate_info_from_json(const nlohmann::json& value) {
    return read_nested(value, kCertificateInfoFields, certificate_info_field_from_str, certificate_info_expecting());
}
JsonResult<std::optional<Name>> name_from_json(const nlohmann::json& value) {
    return read_nested(value, kNameFields, name_field_from_str, name_expecting());
}
JsonResult<std::optional<KeyUsage>> key_usage_from_json(const nlohmann::json& value) {
    return read_nested(value, kKeyUsageFields, key_usage_field_from_str, key_usage_expecting());
}
JsonResult<std::optional<ClientCertFromStore>> client_cert_from_store_from_json(const nlohmann::json& value) {
    return read_nested(value, kClientCertFromStoreFields, client_cert_from_store_field_from_str,
                       client_cert_from_store_expecting());
}

JsonResult<TlsOptions> tls_options_variant_from_json(std::string_view name, const nlohmann::json* value) {
    // Both known names share the unit-variant check before their values are read.
    if (name == kDisableTlsVerification || name == kCaCert) {
        // A bare string names a variant without its value.
        if (value == nullptr) {
            // Reached when the variant came as a bare string such as "caCert", which carries no
            // value.
            return halven::Unexpected(std::string("invalid type: unit variant, expected newtype variant"));
        }
        if (name == kDisableTlsVerification) {
            // {"disableTlsVerification": 1} is refused by read_bool as "invalid type: integer `1`,
            // expected a boolean".
            HALVEN_TRY(flag, read_bool(*value));
            return TlsOptions(DisableTlsVerification{flag});
        }
        // caCert carries bytes, so {"caCert": null} is refused as "invalid type: null, expected a
        // sequence".
        HALVEN_TRY(bytes, read_bytes(*value));
        return TlsOptions(CaCert{std::move(bytes)});
    }
    // Any other name is refused. It goes through detail::append_escaped with EscapeQuotes::No, so
    // "foo" gives "unknown variant `foo`, expected `disableTlsVerification` or `caCert`".
    std::string text = "unknown variant `";
    detail::append_escaped(text, name, detail::EscapeQuotes::No);
    text += "`, expected `disableTlsVerification` or `caCert`";
    return halven::Unexpected(std::move(text));
}

JsonResult<TlsOptions> tls_options_from_json(const nlohmann::json& value) {
    // Null is the unset choice, a value-initialised TlsOptions.
    if (value.is_null()) return TlsOptions{};
    if (value.is_object()) {
        // Exactly one member must name the variant. {} and {"caCert": [],
        // "disableTlsVerification": true} are both refused as "invalid value: map, expected map
        // with a single key".
        if (value.size() != 1) return invalid_value(value, "map with a single key");
        const auto member = value.begin();
        // The member's key is the variant name, and its value is passed by address, so the pointer
        // is never nullptr on this path.
        return tls_options_variant_from_json(member.key(), &*member);
    }
    if (value.is_string()) {
        // A string names a variant without a value: a known name fails as a unit variant, and any
        // other name as an unknown variant. get_ref gives the stored string without a copy.
        return tls_options_variant_from_json(value.get_ref<const std::string&>(), nullptr);
    }
    // Numbers, booleans and arrays are refused, e.g. "invalid type: boolean `true`, expected
    // string or map".
    return invalid_type(value, "string or map");
}

}  // namespace halven::cli
