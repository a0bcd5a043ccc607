// JSON forms of the halven.cli messages: the readers of the page's command arguments and the
// writers of command replies and of the `status_update` payload.
//
// Readers are pure functions of a parsed value. They refuse a value with one line of text (no
// line or column), which the dispatcher puts after "invalid args `<key>` for command `<name>`: ".
// Objects are visited in ascending byte order of their keys (nlohmann::json keeps them sorted),
// so of several wrong members the one whose key sorts first is named. A message may also be given
// as an array of its fields in declaration order.
//
// Writers write every field (absent values as null). Command replies are JSON values; the bridge
// dumps them compactly, so the members of every object come out in byte order of their keys. The
// status payload is written as text directly, in its own fixed member order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/expected.hpp"
#include "proto/types.hpp"

namespace halven::cli {

// A read or write that succeeds with T or fails with a one-line text.
template <class T>
using JsonResult = halven::Expected<T, std::string>;

// ---------------------------------------------------------------------------------------------
// Readers of command arguments. JSON null is refused ("invalid type: null, expected struct T").

JsonResult<Record> record_from_json(const nlohmann::json& value);
JsonResult<Selector> selector_from_json(const nlohmann::json& value);
JsonResult<ExportRequest> export_request_from_json(const nlohmann::json& value);
JsonResult<ListenerUpdateRequest> listener_update_request_from_json(const nlohmann::json& value);
JsonResult<FetchRoutesRequest> fetch_routes_request_from_json(const nlohmann::json& value);

// The string form, for plain text arguments such as `connectionId` of start_status_updates.
JsonResult<std::string> string_from_json(const nlohmann::json& value);

// Readers of nested messages: JSON null gives an absent message.
JsonResult<std::optional<Connection>> connection_from_json(const nlohmann::json& value);
JsonResult<std::optional<Certificate>> certificate_from_json(const nlohmann::json& value);
JsonResult<std::optional<CertificateInfo>> certificate_info_from_json(const nlohmann::json& value);
JsonResult<std::optional<Name>> name_from_json(const nlohmann::json& value);
JsonResult<std::optional<KeyUsage>> key_usage_from_json(const nlohmann::json& value);
JsonResult<std::optional<ClientCertFromStore>> client_cert_from_store_from_json(const nlohmann::json& value);

// The tls_options choice: null is unset, {"disableTlsVerification": bool} or {"caCert": bytes}
// chooses a variant.
JsonResult<TlsOptions> tls_options_from_json(const nlohmann::json& value);
// One variant by its name; `value` is the member's value, or nullptr when the variant was named
// by a bare string.
JsonResult<TlsOptions> tls_options_variant_from_json(std::string_view name, const nlohmann::json* value);

// Key matchers: the field a member key names (exact, case-sensitive lower camel case), or nothing
// for a key that the message does not have. Enumerators are in declaration order, which is also
// the order of the array form.
enum class RecordField : std::uint8_t { Id, Tags, Conn, Source };
enum class ConnectionField : std::uint8_t {
    Name,
    Protocol,
    RemoteAddr,
    ListenAddr,
    HalvenUrl,
    ClientCert,
    ClientCertFromStore,
    Autostart,
    TlsOptions,
};
enum class CertificateField : std::uint8_t { Cert, Key, Info };
enum class CertificateInfoField : std::uint8_t {
    Version,
    Serial,
    Issuer,
    Subject,
    NotBefore,
    NotAfter,
    KeyUsage,
    DnsNames,
    EmailAddresses,
    IpAddresses,
    Uris,
    PermittedDnsDomainsCritical,
    PermittedDnsDomains,
    ExcludedDnsDomains,
    PermittedIpRanges,
    ExcludedIpRanges,
    PermittedEmailAddresses,
    ExcludedEmailAddresses,
    PermittedUriDomains,
    ExcludedUriDomains,
    Error,
};
enum class NameField : std::uint8_t {
    Country,
    Organization,
    OrganizationalUnit,
    Locality,
    Province,
    StreetAddress,
    PostalCode,
    SerialNumber,
    CommonName,
};
enum class KeyUsageField : std::uint8_t {
    DigitalSignature,
    ContentCommitment,
    KeyEncipherment,
    DataEncipherment,
    KeyAgreement,
    CertSign,
    CrlSign,
    EncipherOnly,
    DecipherOnly,
    ServerAuth,
    ClientAuth,
};
enum class ClientCertFromStoreField : std::uint8_t { IssuerFilter, SubjectFilter };
enum class SelectorField : std::uint8_t { All, Ids, Tags };
enum class ExportRequestField : std::uint8_t { Selector, RemoveTags, Format };
enum class ListenerUpdateRequestField : std::uint8_t { ConnectionIds, Connected };
enum class FetchRoutesRequestField : std::uint8_t {
    ServerUrl,
    ClientCert,
    ClientCertFromStore,
    TlsOptions,
};

std::optional<RecordField> record_field_from_str(std::string_view key);
std::optional<ConnectionField> connection_field_from_str(std::string_view key);
std::optional<CertificateField> certificate_field_from_str(std::string_view key);
std::optional<CertificateInfoField> certificate_info_field_from_str(std::string_view key);
std::optional<NameField> name_field_from_str(std::string_view key);
std::optional<KeyUsageField> key_usage_field_from_str(std::string_view key);
std::optional<ClientCertFromStoreField> client_cert_from_store_field_from_str(std::string_view key);
std::optional<SelectorField> selector_field_from_str(std::string_view key);
std::optional<ExportRequestField> export_request_field_from_str(std::string_view key);
std::optional<ListenerUpdateRequestField> listener_update_request_field_from_str(std::string_view key);
std::optional<FetchRoutesRequestField> fetch_routes_request_field_from_str(std::string_view key);

// What a message reader expects: "struct T" for a value of the wrong kind, "struct T with N
// elements" for an array form that is too short.
struct MessageExpecting {
    std::string_view message;        // "struct Record"
    std::string_view with_elements;  // "struct Record with 4 elements"
    std::size_t fields;              // N
};
MessageExpecting record_expecting();
MessageExpecting connection_expecting();
MessageExpecting certificate_expecting();
MessageExpecting certificate_info_expecting();
MessageExpecting name_expecting();
MessageExpecting key_usage_expecting();
MessageExpecting client_cert_from_store_expecting();
MessageExpecting selector_expecting();
MessageExpecting export_request_expecting();
MessageExpecting listener_update_request_expecting();
MessageExpecting fetch_routes_request_expecting();

// How a refusal describes the value it refused: "null", "boolean `true`", "integer `-3`",
// "floating point `2.0`", "string \"a\\\"b\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------------
// Date-time text.

// Why a text is no date-time; the refusal names it as "ParseError(<kind>)".
enum class ParseErrorKind : std::uint8_t {
    OutOfRange,  // a field value outside its range, or an instant outside the calendar range
    Impossible,  // fields each in range that name no date (2023-02-29)
    NotEnough,   // too few fields to name an instant
    Invalid,     // a character that does not fit the pattern
    TooShort,    // the text stops early
    TooLong,     // text left after the offset
    BadFormat,   // the pattern itself cannot be used
};
std::string_view parse_error_kind_name(ParseErrorKind kind);

// An RFC 3339 date-time ("2024-03-01T12:00:00.5+02:00"; also t or a blank for T, z, or "UTC" in
// any case as the offset; years outside 0..9999 with a sign) as the instant in UTC, nanos in
// 0..999999999. Instants outside the years -262143..262142 are OutOfRange, so every value read
// here has a text.
halven::Expected<Timestamp, ParseErrorKind> timestamp_from_text(std::string_view text);

// The timestamp form of a reader: a string holding a date-time, refused otherwise.
JsonResult<Timestamp> timestamp_from_json(const nlohmann::json& value);

// RFC 3339 UTC text: normalised, the year with a sign outside 0..9999, a fraction of 3, 6 or 9
// digits only when not zero, and "Z". Fails with "invalid or out-of-range datetime" outside the
// years -262143..262142.
JsonResult<std::string> timestamp_to_text(const Timestamp& timestamp);

// ---------------------------------------------------------------------------------------------
// Writers of replies. Every field is written; absent values are null.

// Fails only when a certificate's timestamp has no text.
JsonResult<nlohmann::json> record_to_json(const Record& record);
JsonResult<nlohmann::json> connection_to_json(const Connection& connection);
JsonResult<nlohmann::json> certificate_to_json(const Certificate& certificate);
JsonResult<nlohmann::json> certificate_info_to_json(const CertificateInfo& info);
nlohmann::json name_to_json(const Name& name);
nlohmann::json key_usage_to_json(const KeyUsage& key_usage);
nlohmann::json client_cert_from_store_to_json(const ClientCertFromStore& store);

// Member helpers: each writes one member into the object under construction.
JsonResult<void> connection_client_cert_to_json(nlohmann::json& object, const std::optional<Certificate>& client_cert);
void connection_client_cert_from_store_to_json(nlohmann::json& object,
                                               const std::optional<ClientCertFromStore>& client_cert_from_store);
void connection_autostart_to_json(nlohmann::json& object, std::optional<bool> autostart);
void connection_tls_options_to_json(nlohmann::json& object, const TlsOptions& tls_options);
// `key` is "issuer" or "subject".
void certificate_info_name_to_json(nlohmann::json& object, std::string_view key, const std::optional<Name>& name);
void certificate_info_key_usage_to_json(nlohmann::json& object, const std::optional<KeyUsage>& key_usage);

// {"listeners": {<id>: {"last_error", "listen_addr", "listening"}}}; the ids come out in byte order.
nlohmann::json listener_status_response_to_json(ListenerStatusResponse response);
nlohmann::json listener_status_to_json(const ListenerStatus& status);
nlohmann::json portal_route_to_json(const PortalRoute& route);

// Whole replies: `list` (array of records), `fetch_routes` (array of routes), `get_tags` (array
// of tags), each in the reply's order.
JsonResult<nlohmann::json> records_to_json(const Records& records);
nlohmann::json fetch_routes_response_to_json(const FetchRoutesResponse& response);
nlohmann::json get_tags_response_to_json(const GetTagsResponse& response);

// The `status_update` payload as compact text in the fixed order id, peerAddr, status,
// lastError, authUrl, ts. Fails only when `ts` has no text.
JsonResult<std::string> connection_status_update_to_json(const ConnectionStatusUpdate& update);

// Appends `text` as a JSON string literal: quote, backslash and the five short escapes; other
// control characters as \u00xx; every other byte as it is. The caller makes sure `text` is UTF-8.
// The same escaping as nlohmann::json's compact dump, for writers that build reply text directly.
void append_json_string(std::string& out, std::string_view text);

}  // namespace halven::cli
