// The messages of the gRPC package halven.cli as plain values.
//
// Every message owns its texts, byte arrays, lists and nested messages. A proto3 `optional` field
// and a singular message field are std::optional (present-but-empty differs from absent); a oneof is
// a std::variant whose first alternative, std::monostate, is the unset state; the one map is an
// unordered map keyed by text. Field order in each struct is the field-number (wire) order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace halven::cli {

using Bytes = std::vector<std::uint8_t>;

// Enumerations travel as int32; a value outside the named ones is kept as the plain number.
enum class Protocol : std::int32_t { UNKNOWN = 0, TCP = 1, UDP = 2 };
// ConnectionStatusUpdate::status stores this enumeration as a plain int32, so a number the server
// sends outside these names still survives.
enum class ConnectionStatus : std::int32_t {
    STATUS_UNKNOWN = 0,
    CONNECTING = 1,
    AUTH_REQUIRED = 2,
    CONNECTED = 3,
    DISCONNECTED = 4,
    LISTENING = 5,
    NOT_LISTENING = 6,
};
// The only format the page sends; the list of formats belongs to the API process.
inline constexpr std::int32_t kExportFormatJson = 2;

// google.protobuf.Timestamp, kept as it arrives (no range check).
struct Timestamp {
    // Zero defaults match an unset proto3 scalar, so a default Timestamp and one read with both
    // fields zero compare equal.
    std::int64_t seconds = 0;  // 1
    std::int32_t nanos = 0;    // 2
    // The defaulted comparison checks members in declaration order, so two Timestamps are equal
    // only when both seconds and nanos match.
    bool operator==(const Timestamp&) const = default;
};

// google.protobuf.Empty: request of GetTags, reply of Delete and Import.
struct Empty {
    // Empty has no members, so any two values compare equal.
    bool operator==(const Empty&) const = default;
};

// Each repeated attribute is a vector, allowing several values per attribute. serial_number and
// common_name are plain strings, where an empty text is also the unset value.
struct Name {
    std::vector<std::string> country;              // 1
    std::vector<std::string> organization;         // 2
    std::vector<std::string> organizational_unit;  // 3
    std::vector<std::string> locality;             // 4
    std::vector<std::string> province;             // 5
    std::vector<std::string> street_address;       // 6
    std::vector<std::string> postal_code;          // 7
    std::string serial_number;                     // 8
    std::string common_name;                       // 9
    bool operator==(const Name&) const = default;
};

// All flags default to false, the proto3 default. key_usage_to_json writes all eleven regardless
// of their values.
struct KeyUsage {
    bool digital_signature = false;   // 1
    bool content_commitment = false;  // 2
    bool key_encipherment = false;    // 3
    bool data_encipherment = false;   // 4
    bool key_agreement = false;       // 5
    bool cert_sign = false;           // 6
    bool crl_sign = false;            // 7
    bool encipher_only = false;       // 8
    bool decipher_only = false;       // 9
    bool server_auth = false;         // 10
    bool client_auth = false;         // 11
    bool operator==(const KeyUsage&) const = default;
};

// The numbering goes from 7 to 10, and declaration order still follows field-number order. The
// defaulted == compares nested optionals, vectors and texts member by member.
struct CertificateInfo {
    std::int64_t version = 0;                            // 1
    std::string serial;                                  // 2
    std::optional<Name> issuer;                          // 3
    std::optional<Name> subject;                         // 4
    std::optional<Timestamp> not_before;                 // 5
    std::optional<Timestamp> not_after;                  // 6
    std::optional<KeyUsage> key_usage;                   // 7
    std::vector<std::string> dns_names;                  // 10
    std::vector<std::string> email_addresses;            // 11
    std::vector<std::string> ip_addresses;               // 12
    std::vector<std::string> uris;                       // 13
    bool permitted_dns_domains_critical = false;         // 14
    std::vector<std::string> permitted_dns_domains;      // 15
    std::vector<std::string> excluded_dns_domains;       // 16
    std::vector<std::string> permitted_ip_ranges;        // 17
    std::vector<std::string> excluded_ip_ranges;         // 18
    std::vector<std::string> permitted_email_addresses;  // 19
    std::vector<std::string> excluded_email_addresses;   // 20
    std::vector<std::string> permitted_uri_domains;      // 21
    std::vector<std::string> excluded_uri_domains;       // 22
    // The std::optional here distinguishes "no error reported" from an error with empty text. The
    // writer emits these as null and "" respectively.
    std::optional<std::string> error;                    // 23
    bool operator==(const CertificateInfo&) const = default;
};

// cert is plain bytes, where empty also means unset, while key is optional, so an absent key and
// an empty key differ. The writer shows them as null and [].
struct Certificate {
    Bytes cert;                           // 1
    std::optional<Bytes> key;             // 2
    std::optional<CertificateInfo> info;  // 3
    bool operator==(const Certificate&) const = default;
};

struct ClientCertFromStore {
    std::optional<std::string> issuer_filter;   // 1
    std::optional<std::string> subject_filter;  // 2
    bool operator==(const ClientCertFromStore&) const = default;
};

// The oneof tls_options of Connection and FetchRoutesRequest.
struct DisableTlsVerification {
    // The choice of this alternative in the variant is what marks the oneof as set. So
    // DisableTlsVerification{false} is distinct from std::monostate, and the writer gives it an
    // object rather than null.
    bool value = false;
    bool operator==(const DisableTlsVerification&) const = default;
};
// A wrapper struct keeps CaCert a distinct variant alternative with its own name in the JSON
// writer.
struct CaCert {
    Bytes value;
    bool operator==(const CaCert&) const = default;
};
using TlsOptions = std::variant<std::monostate, DisableTlsVerification, CaCert>;

struct Connection {
    std::optional<std::string> name;                            // 1
    std::string remote_addr;                                    // 2
    std::optional<std::string> listen_addr;                     // 3
    std::optional<std::string> halven_url;                      // 4
    // A single slot covers field numbers 5 and 6, so at most one of the two alternatives can be
    // held at a time.
    TlsOptions tls_options;                                     // 5 disable_tls_verification | 6 ca_cert
    std::optional<Certificate> client_cert;                     // 7
    std::optional<ClientCertFromStore> client_cert_from_store;  // 9
    // The protocol is kept as int32 rather than Protocol so that an unnamed number survives
    // unchanged. Being present with 0 differs from being absent.
    std::optional<std::int32_t> protocol;                       // 10 (Protocol)
    std::optional<bool> autostart;                              // 11
    bool operator==(const Connection&) const = default;
};

struct Record {
    std::optional<std::string> id;      // 1
    std::vector<std::string> tags;      // 2
    // A record without a connection is written with "conn": null.
    std::optional<Connection> conn;     // 3
    std::optional<std::string> source;  // 4
    bool operator==(const Record&) const = default;
};

struct Records {
    std::vector<Record> records;  // 1
    bool operator==(const Records&) const = default;
};

// The three members are independent fields with proto3 defaults: false and empty lists.
struct Selector {
    bool all = false;               // 1
    std::vector<std::string> ids;   // 2
    std::vector<std::string> tags;  // 3
    bool operator==(const Selector&) const = default;
};

struct ExportRequest {
    std::optional<Selector> selector;  // 1
    bool remove_tags = false;          // 2
    // This holds the raw number of the format. kExportFormatJson (2) is the value the page sends.
    std::int32_t format = 0;           // 3 (ExportFormat)
    bool operator==(const ExportRequest&) const = default;
};

struct ConfigData {
    Bytes data;  // 1
    bool operator==(const ConfigData&) const = default;
};

struct ImportRequest {
    std::optional<std::string> origin;  // 1
    // The bytes are owned by the request; an empty vector is the same as unset.
    Bytes data;                         // 2
    bool operator==(const ImportRequest&) const = default;
};

struct GetTagsResponse {
    std::vector<std::string> tags;  // 1
    bool operator==(const GetTagsResponse&) const = default;
};

struct ListenerUpdateRequest {
    std::vector<std::string> connection_ids;  // 1
    bool connected = false;                   // 2
    bool operator==(const ListenerUpdateRequest&) const = default;
};

struct ListenerStatus {
    bool listening = false;                  // 1
    std::optional<std::string> listen_addr;  // 2
    std::optional<std::string> last_error;   // 3
    bool operator==(const ListenerStatus&) const = default;
};

struct ListenerStatusResponse {
    // Iteration order is unspecified, but the defaulted == compares contents regardless of order,
    // and the JSON writer sorts the keys by id.
    std::unordered_map<std::string, ListenerStatus> listeners;  // 1 (map entry: key 1, value 2)
    bool operator==(const ListenerStatusResponse&) const = default;
};

struct StatusUpdatesRequest {
    std::string connection_id;  // 1
    bool operator==(const StatusUpdatesRequest&) const = default;
};

struct ConnectionStatusUpdate {
    std::string id;                         // 1
    std::optional<std::string> peer_addr;   // 2
    // This holds a ConnectionStatus value as int32; connection_status_update_to_json writes it as
    // a number.
    std::int32_t status = 0;                // 3 (ConnectionStatus)
    std::optional<std::string> last_error;  // 4
    std::optional<std::string> auth_url;    // 5
    // When absent, the payload writes "ts":null; when present, it is converted to text before any
    // output.
    std::optional<Timestamp> ts;            // 6
    bool operator==(const ConnectionStatusUpdate&) const = default;
};

struct FetchRoutesRequest {
    std::string server_url;                                     // 1
    // This is the same oneof as in Connection, under field numbers 2 and 3.
    TlsOptions tls_options;                                     // 2 disable_tls_verification | 3 ca_cert
    std::optional<Certificate> client_cert;                     // 4
    std::optional<ClientCertFromStore> client_cert_from_store;  // 5
    bool operator==(const FetchRoutesRequest&) const = default;
};

// Only connect_command is optional; every other member is a plain string, where empty also means
// unset.
struct PortalRoute {
    std::string id;                              // 1
    std::string name;                            // 2
    std::string type;                            // 3
    std::string from;                            // 4
    std::string description;                     // 5
    std::optional<std::string> connect_command;  // 6
    std::string logo_url;                        // 7
    bool operator==(const PortalRoute&) const = default;
};

struct FetchRoutesResponse {
    std::vector<PortalRoute> routes;  // 1
    bool operator==(const FetchRoutesResponse&) const = default;
};

}  // namespace halven::cli
