// Writers of command replies and of the status_update payload.
//
// Members are inserted in declaration order; the object keeps them sorted by key, which is the
// order in which the bridge's compact dump writes them.
#include <array>
#include <cstdio>

#include "proto/json/json.hpp"

namespace halven::cli {
namespace {

using nlohmann::json;

// An absent text becomes JSON null, while a present empty text stays "". This preserves the
// distinction between absent and empty.
json optional_string(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

json string_list(const std::vector<std::string>& list) {
    json array = json::array();
    for (const auto& s : list) array.push_back(s);
    return array;
}

// Writes each byte as a number from 0 to 255 in a JSON array. For example, the bytes {0x30, 0x82}
// become [48,130].
json bytes_array(const Bytes& bytes) {
    json array = json::array();
    for (auto b : bytes) array.push_back(b);
    return array;
}

// An absent timestamp gives null. Otherwise the text comes from timestamp_to_text, and any error
// it returns is passed back through HALVEN_TRY, so every writer that calls this fails with it.
JsonResult<json> optional_timestamp(const std::optional<Timestamp>& timestamp) {
    if (!timestamp) return json(nullptr);
    HALVEN_TRY(text, timestamp_to_text(*timestamp));
    return json(std::move(text));
}

// Writes straight into the text buffer for the hand-built status_update payload; an absent value
// is written as the literal null.
void append_optional_json_string(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_json_string(out, *text);
    } else {
        out += "null";
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// ----- Record and everything inside it ---------------------------------------------------------

json name_to_json(const Name& name) {
    // Every list member is written as an array even when it is empty. serialNumber and commonName
    // are always strings, possibly "".
    json object = json::object();
    object["country"] = string_list(name.country);
    object["organization"] = string_list(name.organization);
    object["organizationalUnit"] = string_list(name.organizational_unit);
    object["locality"] = string_list(name.locality);
    object["province"] = string_list(name.province);
    object["streetAddress"] = string_list(name.street_address);
    object["postalCode"] = string_list(name.postal_code);
    object["serialNumber"] = name.serial_number;
    object["commonName"] = name.common_name;
    return object;
}

// All eleven flags are always written, whether true or false.
json key_usage_to_json(const KeyUsage& key_usage) {
    json object = json::object();
    object["digitalSignature"] = key_usage.digital_signature;
    object["contentCommitment"] = key_usage.content_commitment;
    object["keyEncipherment"] = key_usage.key_encipherment;
    object["dataEncipherment"] = key_usage.data_encipherment;
    object["keyAgreement"] = key_usage.key_agreement;
    object["certSign"] = key_usage.cert_sign;
    object["crlSign"] = key_usage.crl_sign;
    object["encipherOnly"] = key_usage.encipher_only;
    object["decipherOnly"] = key_usage.decipher_only;
    object["serverAuth"] = key_usage.server_auth;
    object["clientAuth"] = key_usage.client_auth;
    return object;
}

json client_cert_from_store_to_json(const ClientCertFromStore& store) {
    json object = json::object();
    object["issuerFilter"] = optional_string(store.issuer_filter);
    object["subjectFilter"] = optional_string(store.subject_filter);
    return object;
}

// A missing Name becomes null under the given key. This helper is shared by issuer and subject.
void certificate_info_name_to_json(json& object, std::string_view key, const std::optional<Name>& name) {
    object[std::string(key)] = name ? name_to_json(*name) : json(nullptr);
}

void certificate_info_key_usage_to_json(json& object, const std::optional<KeyUsage>& key_usage) {
    object["keyUsage"] = key_usage ? key_usage_to_json(*key_usage) : json(nullptr);
}

// Both timestamps are converted before the object is built, so a conversion error returns before
// anything else is done. Absent messages and texts become null, and repeated fields become
// possibly empty arrays.
JsonResult<json> certificate_info_to_json(const CertificateInfo& info) {
    HALVEN_TRY(not_before, optional_timestamp(info.not_before));
    HALVEN_TRY(not_after, optional_timestamp(info.not_after));

    json object = json::object();
    object["version"] = info.version;
    object["serial"] = info.serial;
    certificate_info_name_to_json(object, "issuer", info.issuer);
    certificate_info_name_to_json(object, "subject", info.subject);
    object["notBefore"] = std::move(not_before);
    object["notAfter"] = std::move(not_after);
    certificate_info_key_usage_to_json(object, info.key_usage);
    object["dnsNames"] = string_list(info.dns_names);
    object["emailAddresses"] = string_list(info.email_addresses);
    object["ipAddresses"] = string_list(info.ip_addresses);
    object["uris"] = string_list(info.uris);
    object["permittedDnsDomainsCritical"] = info.permitted_dns_domains_critical;
    object["permittedDnsDomains"] = string_list(info.permitted_dns_domains);
    object["excludedDnsDomains"] = string_list(info.excluded_dns_domains);
    object["permittedIpRanges"] = string_list(info.permitted_ip_ranges);
    object["excludedIpRanges"] = string_list(info.excluded_ip_ranges);
    object["permittedEmailAddresses"] = string_list(info.permitted_email_addresses);
    object["excludedEmailAddresses"] = string_list(info.excluded_email_addresses);
    object["permittedUriDomains"] = string_list(info.permitted_uri_domains);
    object["excludedUriDomains"] = string_list(info.excluded_uri_domains);
    object["error"] = optional_string(info.error);
    return object;
}

JsonResult<json> certificate_to_json(const Certificate& certificate) {
    json object = json::object();
    object["cert"] = bytes_array(certificate.cert);
    // cert is always an array, possibly empty, while an absent key is null. This keeps an empty
    // key distinct from no key.
    object["key"] = certificate.key ? bytes_array(*certificate.key) : json(nullptr);
    if (certificate.info) {
        // Only the certificate info's timestamps can fail here; their error is returned unchanged.
        HALVEN_TRY(info, certificate_info_to_json(*certificate.info));
        object["info"] = std::move(info);
    } else {
        object["info"] = nullptr;
    }
    return object;
}

// Fills the caller's object in place. On error the object is left without a clientCert member, and
// connection_to_json returns the error anyway.
JsonResult<void> connection_client_cert_to_json(json& object, const std::optional<Certificate>& client_cert) {
    if (!client_cert) {
        object["clientCert"] = nullptr;
        return {};
    }
    HALVEN_TRY(certificate, certificate_to_json(*client_cert));
    object["clientCert"] = std::move(certificate);
    return {};
}

void connection_client_cert_from_store_to_json(json& object, const std::optional<ClientCertFromStore>& store) {
    object["clientCertFromStore"] = store ? client_cert_from_store_to_json(*store) : json(nullptr);
}

void connection_autostart_to_json(json& object, std::optional<bool> autostart) {
    object["autostart"] = autostart ? json(*autostart) : json(nullptr);
}

// The unset oneof (monostate) gives null. Either alternative gives an object with exactly one
// member named after it. For example, CaCert{{1,2}} gives {"caCert":[1,2]}, and
// DisableTlsVerification{false} gives {"disableTlsVerification":false}.
void connection_tls_options_to_json(json& object, const TlsOptions& tls_options) {
    json& member = object["tlsOptions"];
    if (const auto* disable = std::get_if<DisableTlsVerification>(&tls_options)) {
        member = json::object({{"disableTlsVerification", disable->value}});
    } else if (const auto* ca = std::get_if<CaCert>(&tls_options)) {
        member = json::object({{"caCert", bytes_array(ca->value)}});
    } else {
        member = nullptr;
    }
}

JsonResult<json> connection_to_json(const Connection& connection) {
    json object = json::object();
    object["name"] = optional_string(connection.name);
    // The protocol is written as its plain int32, so a number outside Protocol's names still
    // appears as that number.
    object["protocol"] = connection.protocol ? json(*connection.protocol) : json(nullptr);
    object["remoteAddr"] = connection.remote_addr;
    object["listenAddr"] = optional_string(connection.listen_addr);
    object["halvenUrl"] = optional_string(connection.halven_url);
    // HALVEN_CHECK returns early with the client certificate's error, so no Connection object is
    // produced in that case.
    HALVEN_CHECK(connection_client_cert_to_json(object, connection.client_cert));
    connection_client_cert_from_store_to_json(object, connection.client_cert_from_store);
    connection_autostart_to_json(object, connection.autostart);
    connection_tls_options_to_json(object, connection.tls_options);
    return object;
}

JsonResult<json> record_to_json(const Record& record) {
    json object = json::object();
    object["id"] = optional_string(record.id);
    object["tags"] = string_list(record.tags);
    if (record.conn) {
        HALVEN_TRY(conn, connection_to_json(*record.conn));
        object["conn"] = std::move(conn);
    } else {
        object["conn"] = nullptr;
    }
    object["source"] = optional_string(record.source);
    return object;
}

// The whole call fails on the first record whose conversion fails; a partial array is never
// returned.
JsonResult<json> records_to_json(const Records& records) {
    json array = json::array();
    for (const auto& record : records.records) {
        HALVEN_TRY(object, record_to_json(record));
        array.push_back(std::move(object));
    }
    return array;
}

// ----- listener status, routes, tags ------------------------------------------------------------

json listener_status_to_json(const ListenerStatus& status) {
    // These keys are snake_case, unlike the camelCase keys of the record writers.
    json object = json::object();
    object["listening"] = status.listening;
    object["listen_addr"] = optional_string(status.listen_addr);
    object["last_error"] = optional_string(status.last_error);
    return object;
}

json listener_status_response_to_json(ListenerStatusResponse response) {
    json listeners = json::object();
    // Each map entry becomes a member keyed by connection id. The object keeps its keys sorted, so
    // the unordered map's iteration order never shows in the output.
    for (auto& [id, status] : response.listeners) listeners[id] = listener_status_to_json(status);
    json object = json::object();
    object["listeners"] = std::move(listeners);
    return object;
}

// Every member is a string except connectCommand, which is null when absent.
json portal_route_to_json(const PortalRoute& route) {
    json object = json::object();
    object["id"] = route.id;
    object["name"] = route.name;
    object["type"] = route.type;
    object["from"] = route.from;
    object["description"] = route.description;
    object["connectCommand"] = optional_string(route.connect_command);
    object["logoUrl"] = route.logo_url;
    return object;
}

// The reply is a bare array of route objects, with no wrapping object.
json fetch_routes_response_to_json(const FetchRoutesResponse& response) {
    json array = json::array();
    for (const auto& route : response.routes) array.push_back(portal_route_to_json(route));
    return array;
}

json get_tags_response_to_json(const GetTagsResponse& response) { return string_list(response.tags); }

// ----- status_update payload ---------------------------------------------------------------------

JsonResult<std::string> connection_status_update_to_json(const ConnectionStatusUpdate& update) {
    // The timestamp is converted before anything is written, so a failure returns no partial text.
    std::optional<std::string> ts;
    if (update.ts) {
        HALVEN_TRY(text, timestamp_to_text(*update.ts));
        ts = std::move(text);
    }
    // The payload is built as text, so its members appear in the order written here, not sorted by
    // key. An example result is
    // {"id":"a","peerAddr":null,"status":3,"lastError":null,"authUrl":null,"ts":null}.
    std::string out;
    out.reserve(128);
    out += "{\"id\":";
    append_json_string(out, update.id);
    out += ",\"peerAddr\":";
    append_optional_json_string(out, update.peer_addr);
    out += ",\"status\":";
    // The status is written as its int32. For example, CONNECTED gives 3, and an unnamed value is
    // written as its plain number.
    out += std::to_string(update.status);
    out += ",\"lastError\":";
    append_optional_json_string(out, update.last_error);
    out += ",\"authUrl\":";
    append_optional_json_string(out, update.auth_url);
    out += ",\"ts\":";
    append_optional_json_string(out, ts);
    out += '}';
    return out;
}

}  // namespace halven::cli
