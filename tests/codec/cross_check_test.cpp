// Cross-check against libprotobuf: for seeded random messages of every type, our bytes parse with
// libprotobuf to an equal message and libprotobuf's bytes decode with ours to an equal value.
// Presence is compared throughout: an absent optional field or message differs from a present
// default one on both sides (has_* on libprotobuf's side, std::optional on ours).
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "halven_cli_check.pb.h"
#include "proto/codec/codec.hpp"
#include "tests/codec/print.hpp"

namespace halven::cli {
namespace {

namespace pb = ::halven::cli_check;
namespace gpb = ::google::protobuf;

// ---- Seeded random values ----------------------------------------------------------------------

class Random {
public:
    // One engine per seed makes every draw deterministic, so the seed printed on a failure
    // reproduces the exact value.
    explicit Random(std::uint64_t seed) : engine_(seed) {}

    // Maps the engine output into 0..n-1 by modulo; n must be positive, so below(3) yields 0, 1 or
    // 2.
    int below(int n) { return static_cast<int>(engine_() % static_cast<std::uint64_t>(n)); }
    bool coin() { return below(2) == 0; }

    std::string text() {
        // Multi-byte characters, and now and then a text long enough for a two-byte length.
        static const char* const pieces[] = {
            "a", "Z", "0", ":", "/", " ", "-", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f", "\x01"};
        // One draw in eight builds 150 to 209 pieces, at least 150 bytes and past the 127 that fit
        // a one-byte length. The other draws build 0 to 8 pieces, so empty texts also occur.
        const int length = below(8) == 0 ? 150 + below(60) : below(9);
        std::string out;
        for (int i = 0; i < length; ++i) out += pieces[below(std::size(pieces))];
        return out;
    }
    Bytes bytes() {
        // Same split as text(): one draw in eight gives 130 to 329 bytes, otherwise 0 to 8. Each
        // byte is the low 8 bits of a fresh engine output.
        const int length = below(8) == 0 ? 130 + below(200) : below(9);
        Bytes out(static_cast<std::size_t>(length));
        for (auto& b : out) b = static_cast<std::uint8_t>(engine_());
        return out;
    }
    std::vector<std::string> texts() {
        // Yields zero to three entries, each empty half the time, so repeated fields carry empty
        // strings that must still count as elements.
        std::vector<std::string> out(static_cast<std::size_t>(below(4)));
        for (auto& t : out) t = coin() ? std::string() : text();
        return out;
    }
    // Absent, present and empty, or present with a value: a third each.
    std::optional<std::string> optional_text() {
        switch (below(3)) {
            case 0:
                return std::nullopt;
            case 1:
                return std::string();
            default:
                return text();
        }
    }
    // Same three-way split as optional_text(), so a present empty byte string is kept apart from
    // an absent one.
    std::optional<Bytes> optional_bytes() {
        switch (below(3)) {
            case 0:
                return std::nullopt;
            case 1:
                return Bytes{};
            default:
                return bytes();
        }
    }
    std::int32_t int32() {
        static const std::int32_t edges[] = {0, 1, -1, 2, 127, 128, INT32_MIN, INT32_MAX};
        // Half the draws come from the edge table and half are the engine's low 32 bits. The table
        // covers both sides of 127/128, where a varint gains a byte, plus -1 and both extremes.
        return coin() ? edges[below(std::size(edges))] : static_cast<std::int32_t>(engine_());
    }
    std::int64_t int64() {
        // Same half-and-half scheme; 1 << 35 lies beyond the 32-bit range.
        static const std::int64_t edges[] = {0, 1, -1, 300, INT64_MIN, INT64_MAX, std::int64_t{1} << 35};
        return coin() ? edges[below(std::size(edges))] : static_cast<std::int64_t>(engine_());
    }

private:
    // The engine is the only state. Helpers draw in a fixed order, so reordering any draw changes
    // which value a seed produces.
    std::mt19937_64 engine_;
};

// The primary template is only declared, so a message type without a specialization below fails to
// link.
template <class T>
T random_value(Random& r);

// Same three-way split as optional_text(), applied to nested messages: absent, present with
// defaults, or random.
template <class T>
std::optional<T> random_optional(Random& r) {
    switch (r.below(3)) {
        case 0:
            return std::nullopt;
        case 1:
            return T{};
        default:
            return random_value<T>(r);
    }
}
// Draws 0 to `most` elements inclusive, and each is a default value half the time, so lists of
// default messages are covered.
template <class T>
std::vector<T> random_list(Random& r, int most) {
    std::vector<T> out;
    const int n = r.below(most + 1);
    for (int i = 0; i < n; ++i) out.push_back(r.coin() ? T{} : random_value<T>(r));
    return out;
}
// Covers each variant alternative. monostate stands for an unset oneof, and the CA bytes are empty
// half the time to test a member that is set but empty.
TlsOptions random_tls(Random& r) {
    switch (r.below(3)) {
        case 0:
            return std::monostate{};
        case 1:
            return DisableTlsVerification{r.coin()};
        default:
            return CaCert{r.coin() ? Bytes{} : r.bytes()};
    }
}

template <>
Timestamp random_value(Random& r) {
    // No validity rule is applied to seconds or nanos; only the wire round trip is checked.
    return {r.int64(), r.int32()};
}
template <>
Empty random_value(Random&) {
    return {};
}
template <>
Name random_value(Random& r) {
    // Aggregate order follows the members: seven repeated fields, then serial_number and
    // common_name, matching to_pb and from_pb.
    return {r.texts(), r.texts(), r.texts(), r.texts(), r.texts(), r.texts(), r.texts(), r.text(), r.text()};
}
template <>
KeyUsage random_value(Random& r) {
    // Eleven independent flags, one per KeyUsage member in declaration order.
    return {r.coin(), r.coin(), r.coin(), r.coin(), r.coin(), r.coin(),
            r.coin(), r.coin(), r.coin(), r.coin(), r.coin()};
}
template <>
CertificateInfo random_value(Random& r) {
    CertificateInfo m;
    m.version = r.int64();
    m.serial = r.text();
    m.issuer = random_optional<Name>(r);
    m.subject = random_optional<Name>(r);
    m.not_before = random_optional<Timestamp>(r);
    m.not_after = random_optional<Timestamp>(r);
    m.key_usage = random_optional<KeyUsage>(r);
    // Pointers to the twelve list members let one loop fill them, in this fixed order of draws.
    for (auto* list :
         {&m.dns_names, &m.email_addresses, &m.ip_addresses, &m.uris, &m.permitted_dns_domains, &m.excluded_dns_domains,
          &m.permitted_ip_ranges, &m.excluded_ip_ranges, &m.permitted_email_addresses, &m.excluded_email_addresses,
          &m.permitted_uri_domains, &m.excluded_uri_domains})
        *list = r.texts();
    m.permitted_dns_domains_critical = r.coin();
    m.error = r.optional_text();
    return m;
}
template <>
Certificate random_value(Random& r) {
    // cert has no presence and is always set, possibly empty; key and info can each be absent,
    // present and empty, or filled.
    return {r.bytes(), r.optional_bytes(), random_optional<CertificateInfo>(r)};
}
template <>
ClientCertFromStore random_value(Random& r) {
    return {r.optional_text(), r.optional_text()};
}
template <>
Connection random_value(Random& r) {
    Connection m;
    m.name = r.optional_text();
    // remote_addr has no presence, so it is either empty or filled, never absent.
    m.remote_addr = r.coin() ? std::string() : r.text();
    m.listen_addr = r.optional_text();
    m.halven_url = r.optional_text();
    m.tls_options = random_tls(r);
    m.client_cert = random_optional<Certificate>(r);
    m.client_cert_from_store = random_optional<ClientCertFromStore>(r);
    // protocol is absent half the time. Otherwise one draw in three is any int32 and the rest fall
    // in 0 to 2, so numbers outside that range also cross the wire.
    if (r.coin()) m.protocol = r.below(3) == 0 ? r.int32() : r.below(3);
    // autostart is absent, false or true, and a present false must survive as distinct from
    // absence.
    if (r.coin()) m.autostart = r.coin();
    return m;
}
template <>
Record random_value(Random& r) {
    // conn holds a random Connection one third of the time and a default one another third.
    return {r.optional_text(), r.texts(), random_optional<Connection>(r), r.optional_text()};
}
template <>
Records random_value(Random& r) {
    // Up to four records, any of which may be a default Record.
    return {random_list<Record>(r, 4)};
}
template <>
Selector random_value(Random& r) {
    return {r.coin(), r.texts(), r.texts()};
}
template <>
ExportRequest random_value(Random& r) {
    // format is kExportFormatJson half the time and an arbitrary int32 otherwise.
    return {random_optional<Selector>(r), r.coin(), r.coin() ? kExportFormatJson : r.int32()};
}
template <>
ConfigData random_value(Random& r) {
    return {r.bytes()};
}
template <>
ImportRequest random_value(Random& r) {
    return {r.optional_text(), r.bytes()};
}
template <>
GetTagsResponse random_value(Random& r) {
    return {r.texts()};
}
template <>
ListenerUpdateRequest random_value(Random& r) {
    return {r.texts(), r.coin()};
}
template <>
ListenerStatus random_value(Random& r) {
    return {r.coin(), r.optional_text(), r.optional_text()};
}
template <>
ListenerStatusResponse random_value(Random& r) {
    ListenerStatusResponse m;
    // Makes up to three insertions, with an empty key one time in four. A repeated key overwrites
    // the earlier entry, so the map can end up smaller than n.
    const int n = r.below(4);
    for (int i = 0; i < n; ++i)
        m.listeners[r.below(4) == 0 ? std::string() : r.text()] = random_value<ListenerStatus>(r);
    return m;
}
template <>
StatusUpdatesRequest random_value(Random& r) {
    return {r.text()};
}
template <>
ConnectionStatusUpdate random_value(Random& r) {
    // status draws 0 to 6 half the time and any int32 otherwise.
    return {r.text(),          r.optional_text(), r.coin() ? r.below(7) : r.int32(),
            r.optional_text(), r.optional_text(), random_optional<Timestamp>(r)};
}
template <>
FetchRoutesRequest random_value(Random& r) {
    // The server URL is always a text; TLS choice, certificate and store selection vary
    // independently.
    return {r.text(), random_tls(r), random_optional<Certificate>(r), random_optional<ClientCertFromStore>(r)};
}
template <>
PortalRoute random_value(Random& r) {
    // Only connect_command may be absent; the other six texts are always set, possibly empty.
    return {r.text(), r.text(), r.text(), r.text(), r.text(), r.optional_text(), r.text()};
}
template <>
FetchRoutesResponse random_value(Random& r) {
    return {random_list<PortalRoute>(r, 4)};
}

// ---- Our values to libprotobuf messages ----------------------------------------------------------

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
// str and bytes_of copy byte for byte between our byte vectors and the std::string that
// libprotobuf uses for bytes fields.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Add() appends a new element and returns it, so this works for any repeated string field.
template <class List>
void add_all(const std::vector<std::string>& from, List* to) {
    for (const auto& s : from) *to->Add() = s;
}

// Each to_pb fills a default message. Fields without presence are set unconditionally, and fields
// we hold as std::optional are set only when engaged, so has_* mirrors the optional.
void to_pb(const Timestamp& m, gpb::Timestamp* out) {
    out->set_seconds(m.seconds);
    out->set_nanos(m.nanos);
}
void to_pb(const Empty&, gpb::Empty*) {}
void to_pb(const Name& m, pb::Name* out) {
    add_all(m.country, out->mutable_country());
    add_all(m.organization, out->mutable_organization());
    add_all(m.organizational_unit, out->mutable_organizational_unit());
    add_all(m.locality, out->mutable_locality());
    add_all(m.province, out->mutable_province());
    add_all(m.street_address, out->mutable_street_address());
    add_all(m.postal_code, out->mutable_postal_code());
    out->set_serial_number(m.serial_number);
    out->set_common_name(m.common_name);
}
void to_pb(const KeyUsage& m, pb::KeyUsage* out) {
    out->set_digital_signature(m.digital_signature);
    out->set_content_commitment(m.content_commitment);
    out->set_key_encipherment(m.key_encipherment);
    out->set_data_encipherment(m.data_encipherment);
    out->set_key_agreement(m.key_agreement);
    out->set_cert_sign(m.cert_sign);
    out->set_crl_sign(m.crl_sign);
    out->set_encipher_only(m.encipher_only);
    out->set_decipher_only(m.decipher_only);
    out->set_server_auth(m.server_auth);
    out->set_client_auth(m.client_auth);
}
void to_pb(const CertificateInfo& m, pb::CertificateInfo* out) {
    out->set_version(m.version);
    out->set_serial(m.serial);
    // mutable_*() creates the submessage and marks it present even if it stays all default, which
    // is why it is reached only for an engaged optional.
    if (m.issuer) to_pb(*m.issuer, out->mutable_issuer());
    if (m.subject) to_pb(*m.subject, out->mutable_subject());
    if (m.not_before) to_pb(*m.not_before, out->mutable_not_before());
    if (m.not_after) to_pb(*m.not_after, out->mutable_not_after());
    if (m.key_usage) to_pb(*m.key_usage, out->mutable_key_usage());
    add_all(m.dns_names, out->mutable_dns_names());
    add_all(m.email_addresses, out->mutable_email_addresses());
    add_all(m.ip_addresses, out->mutable_ip_addresses());
    add_all(m.uris, out->mutable_uris());
    out->set_permitted_dns_domains_critical(m.permitted_dns_domains_critical);
    add_all(m.permitted_dns_domains, out->mutable_permitted_dns_domains());
    add_all(m.excluded_dns_domains, out->mutable_excluded_dns_domains());
    add_all(m.permitted_ip_ranges, out->mutable_permitted_ip_ranges());
    add_all(m.excluded_ip_ranges, out->mutable_excluded_ip_ranges());
    add_all(m.permitted_email_addresses, out->mutable_permitted_email_addresses());
    add_all(m.excluded_email_addresses, out->mutable_excluded_email_addresses());
    add_all(m.permitted_uri_domains, out->mutable_permitted_uri_domains());
    add_all(m.excluded_uri_domains, out->mutable_excluded_uri_domains());
    // An engaged but empty error string is still set and therefore still present.
    if (m.error) out->set_error(*m.error);
}
void to_pb(const Certificate& m, pb::Certificate* out) {
    out->set_cert(str(m.cert));
    // key is set only when engaged, so an empty present key stays distinct from an absent one.
    if (m.key) out->set_key(str(*m.key));
    if (m.info) to_pb(*m.info, out->mutable_info());
}
void to_pb(const ClientCertFromStore& m, pb::ClientCertFromStore* out) {
    if (m.issuer_filter) out->set_issuer_filter(*m.issuer_filter);
    if (m.subject_filter) out->set_subject_filter(*m.subject_filter);
}
template <class Out>
void tls_to_pb(const TlsOptions& tls, Out* out) {
    // At most one branch matches. For monostate neither setter runs, so the oneof stays unset.
    if (const auto* d = std::get_if<DisableTlsVerification>(&tls)) out->set_disable_tls_verification(d->value);
    if (const auto* c = std::get_if<CaCert>(&tls)) out->set_ca_cert(str(c->value));
}
void to_pb(const Connection& m, pb::Connection* out) {
    if (m.name) out->set_name(*m.name);
    out->set_remote_addr(m.remote_addr);
    if (m.listen_addr) out->set_listen_addr(*m.listen_addr);
    if (m.halven_url) out->set_halven_url(*m.halven_url);
    tls_to_pb(m.tls_options, out);
    if (m.client_cert) to_pb(*m.client_cert, out->mutable_client_cert());
    if (m.client_cert_from_store) to_pb(*m.client_cert_from_store, out->mutable_client_cert_from_store());
    // The raw int32 is cast to the enum type unchanged, so numbers outside 0..2 are written too.
    if (m.protocol) out->set_protocol(static_cast<pb::Protocol>(*m.protocol));
    if (m.autostart) out->set_autostart(*m.autostart);
}
void to_pb(const Record& m, pb::Record* out) {
    if (m.id) out->set_id(*m.id);
    add_all(m.tags, out->mutable_tags());
    if (m.conn) to_pb(*m.conn, out->mutable_conn());
    if (m.source) out->set_source(*m.source);
}
void to_pb(const Records& m, pb::Records* out) {
    for (const auto& r : m.records) to_pb(r, out->add_records());
}
void to_pb(const Selector& m, pb::Selector* out) {
    out->set_all(m.all);
    add_all(m.ids, out->mutable_ids());
    add_all(m.tags, out->mutable_tags());
}
void to_pb(const ExportRequest& m, pb::ExportRequest* out) {
    if (m.selector) to_pb(*m.selector, out->mutable_selector());
    out->set_remove_tags(m.remove_tags);
    out->set_format(static_cast<pb::ExportFormat>(m.format));
}
void to_pb(const ConfigData& m, pb::ConfigData* out) { out->set_data(str(m.data)); }
void to_pb(const ImportRequest& m, pb::ImportRequest* out) {
    if (m.origin) out->set_origin(*m.origin);
    out->set_data(str(m.data));
}
void to_pb(const GetTagsResponse& m, pb::GetTagsResponse* out) { add_all(m.tags, out->mutable_tags()); }
void to_pb(const ListenerUpdateRequest& m, pb::ListenerUpdateRequest* out) {
    add_all(m.connection_ids, out->mutable_connection_ids());
    out->set_connected(m.connected);
}
void to_pb(const ListenerStatus& m, pb::ListenerStatus* out) {
    out->set_listening(m.listening);
    if (m.listen_addr) out->set_listen_addr(*m.listen_addr);
    if (m.last_error) out->set_last_error(*m.last_error);
}
void to_pb(const ListenerStatusResponse& m, pb::ListenerStatusResponse* out) {
    // operator[] on the mutable map inserts the key, and the value is then filled in place.
    for (const auto& [key, value] : m.listeners) to_pb(value, &(*out->mutable_listeners())[key]);
}
void to_pb(const StatusUpdatesRequest& m, pb::StatusUpdatesRequest* out) { out->set_connection_id(m.connection_id); }
void to_pb(const ConnectionStatusUpdate& m, pb::ConnectionStatusUpdate* out) {
    out->set_id(m.id);
    if (m.peer_addr) out->set_peer_addr(*m.peer_addr);
    out->set_status(static_cast<pb::ConnectionStatus>(m.status));
    if (m.last_error) out->set_last_error(*m.last_error);
    if (m.auth_url) out->set_auth_url(*m.auth_url);
    if (m.ts) to_pb(*m.ts, out->mutable_ts());
}
void to_pb(const FetchRoutesRequest& m, pb::FetchRoutesRequest* out) {
    out->set_server_url(m.server_url);
    tls_to_pb(m.tls_options, out);
    if (m.client_cert) to_pb(*m.client_cert, out->mutable_client_cert());
    if (m.client_cert_from_store) to_pb(*m.client_cert_from_store, out->mutable_client_cert_from_store());
}
void to_pb(const PortalRoute& m, pb::PortalRoute* out) {
    out->set_id(m.id);
    out->set_name(m.name);
    out->set_type(m.type);
    out->set_from(m.from);
    out->set_description(m.description);
    if (m.connect_command) out->set_connect_command(*m.connect_command);
    out->set_logo_url(m.logo_url);
}
void to_pb(const FetchRoutesResponse& m, pb::FetchRoutesResponse* out) {
    for (const auto& r : m.routes) to_pb(r, out->add_routes());
}

// ---- libprotobuf messages to our values ----------------------------------------------------------

template <class List>
std::vector<std::string> list_of(const List& list) {
    // Copies any repeated string field into a std::vector through its iterator range.
    return {list.begin(), list.end()};
}

Timestamp from_pb(const gpb::Timestamp& m) { return {m.seconds(), m.nanos()}; }
Empty from_pb(const gpb::Empty&) { return {}; }
Name from_pb(const pb::Name& m) {
    return {list_of(m.country()),     list_of(m.organization()), list_of(m.organizational_unit()),
            list_of(m.locality()),    list_of(m.province()),     list_of(m.street_address()),
            list_of(m.postal_code()), m.serial_number(),         m.common_name()};
}
KeyUsage from_pb(const pb::KeyUsage& m) {
    return {m.digital_signature(), m.content_commitment(), m.key_encipherment(), m.data_encipherment(),
            m.key_agreement(),     m.cert_sign(),          m.crl_sign(),         m.encipher_only(),
            m.decipher_only(),     m.server_auth(),        m.client_auth()};
}
// Declared ahead: opt() below calls them for nested messages.
Name from_pb(const pb::Name& m);
KeyUsage from_pb(const pb::KeyUsage& m);
CertificateInfo from_pb(const pb::CertificateInfo& m);
Certificate from_pb(const pb::Certificate& m);
ClientCertFromStore from_pb(const pb::ClientCertFromStore& m);
Connection from_pb(const pb::Connection& m);
Selector from_pb(const pb::Selector& m);

// The value of a message field when libprotobuf has it, else absent.
template <class Msg>
auto opt(bool has, const Msg& m) -> std::optional<decltype(from_pb(m))> {
    // The return type follows whichever from_pb overload is chosen for Msg. When `has` is false,
    // the default instance that libprotobuf returns for an absent field is ignored, so absence
    // never becomes a present default.
    if (!has) return std::nullopt;
    return from_pb(m);
}
// Same rule for strings: libprotobuf reads an unset field as empty, and only `has` separates the
// two cases.
std::optional<std::string> opt_text(bool has, const std::string& s) {
    return has ? std::optional<std::string>(s) : std::nullopt;
}
CertificateInfo from_pb(const pb::CertificateInfo& m) {
    CertificateInfo out;
    out.version = m.version();
    out.serial = m.serial();
    out.issuer = opt(m.has_issuer(), m.issuer());
    out.subject = opt(m.has_subject(), m.subject());
    out.not_before = opt(m.has_not_before(), m.not_before());
    out.not_after = opt(m.has_not_after(), m.not_after());
    out.key_usage = opt(m.has_key_usage(), m.key_usage());
    out.dns_names = list_of(m.dns_names());
    out.email_addresses = list_of(m.email_addresses());
    out.ip_addresses = list_of(m.ip_addresses());
    out.uris = list_of(m.uris());
    out.permitted_dns_domains_critical = m.permitted_dns_domains_critical();
    out.permitted_dns_domains = list_of(m.permitted_dns_domains());
    out.excluded_dns_domains = list_of(m.excluded_dns_domains());
    out.permitted_ip_ranges = list_of(m.permitted_ip_ranges());
    out.excluded_ip_ranges = list_of(m.excluded_ip_ranges());
    out.permitted_email_addresses = list_of(m.permitted_email_addresses());
    out.excluded_email_addresses = list_of(m.excluded_email_addresses());
    out.permitted_uri_domains = list_of(m.permitted_uri_domains());
    out.excluded_uri_domains = list_of(m.excluded_uri_domains());
    out.error = opt_text(m.has_error(), m.error());
    return out;
}
Certificate from_pb(const pb::Certificate& m) {
    // cert has no presence and is always copied; key is copied only when has_key() is true.
    return {bytes_of(m.cert()), m.has_key() ? std::optional<Bytes>(bytes_of(m.key())) : std::nullopt,
            opt(m.has_info(), m.info())};
}
ClientCertFromStore from_pb(const pb::ClientCertFromStore& m) {
    return {opt_text(m.has_issuer_filter(), m.issuer_filter()), opt_text(m.has_subject_filter(), m.subject_filter())};
}
template <class Msg>
TlsOptions tls_from_pb(const Msg& m) {
    // Reads the oneof case and turns each set member into its variant alternative. No case maps
    // back to monostate, which is the reverse of tls_to_pb.
    if (m.tls_options_case() == Msg::kDisableTlsVerification)
        return DisableTlsVerification{m.disable_tls_verification()};
    if (m.tls_options_case() == Msg::kCaCert) return CaCert{bytes_of(m.ca_cert())};
    return std::monostate{};
}
Connection from_pb(const pb::Connection& m) {
    Connection out;
    out.name = opt_text(m.has_name(), m.name());
    out.remote_addr = m.remote_addr();
    out.listen_addr = opt_text(m.has_listen_addr(), m.listen_addr());
    out.halven_url = opt_text(m.has_halven_url(), m.halven_url());
    out.tls_options = tls_from_pb(m);
    out.client_cert = opt(m.has_client_cert(), m.client_cert());
    out.client_cert_from_store = opt(m.has_client_cert_from_store(), m.client_cert_from_store());
    // protocol comes back as its raw number, so values outside 0..2 survive the round trip.
    if (m.has_protocol()) out.protocol = static_cast<std::int32_t>(m.protocol());
    if (m.has_autostart()) out.autostart = m.autostart();
    return out;
}
Record from_pb(const pb::Record& m) {
    return {opt_text(m.has_id(), m.id()), list_of(m.tags()), opt(m.has_conn(), m.conn()),
            opt_text(m.has_source(), m.source())};
}
Records from_pb(const pb::Records& m) {
    Records out;
    // Records keep their wire order, so the list comparison is positional.
    for (const auto& r : m.records()) out.records.push_back(from_pb(r));
    return out;
}
Selector from_pb(const pb::Selector& m) { return {m.all(), list_of(m.ids()), list_of(m.tags())}; }
ExportRequest from_pb(const pb::ExportRequest& m) {
    return {opt(m.has_selector(), m.selector()), m.remove_tags(), static_cast<std::int32_t>(m.format())};
}
ConfigData from_pb(const pb::ConfigData& m) { return {bytes_of(m.data())}; }
ImportRequest from_pb(const pb::ImportRequest& m) { return {opt_text(m.has_origin(), m.origin()), bytes_of(m.data())}; }
GetTagsResponse from_pb(const pb::GetTagsResponse& m) { return {list_of(m.tags())}; }
ListenerUpdateRequest from_pb(const pb::ListenerUpdateRequest& m) {
    return {list_of(m.connection_ids()), m.connected()};
}
ListenerStatus from_pb(const pb::ListenerStatus& m) {
    return {m.listening(), opt_text(m.has_listen_addr(), m.listen_addr()),
            opt_text(m.has_last_error(), m.last_error())};
}
ListenerStatusResponse from_pb(const pb::ListenerStatusResponse& m) {
    ListenerStatusResponse out;
    // Entries are copied by key, so the order in which libprotobuf iterates its map does not
    // matter.
    for (const auto& [key, value] : m.listeners()) out.listeners[key] = from_pb(value);
    return out;
}
StatusUpdatesRequest from_pb(const pb::StatusUpdatesRequest& m) { return {m.connection_id()}; }
ConnectionStatusUpdate from_pb(const pb::ConnectionStatusUpdate& m) {
    return {m.id(),
            opt_text(m.has_peer_addr(), m.peer_addr()),
            static_cast<std::int32_t>(m.status()),
            opt_text(m.has_last_error(), m.last_error()),
            opt_text(m.has_auth_url(), m.auth_url()),
            opt(m.has_ts(), m.ts())};
}
FetchRoutesRequest from_pb(const pb::FetchRoutesRequest& m) {
    return {m.server_url(), tls_from_pb(m), opt(m.has_client_cert(), m.client_cert()),
            opt(m.has_client_cert_from_store(), m.client_cert_from_store())};
}
PortalRoute from_pb(const pb::PortalRoute& m) {
    return {m.id(),      m.name(),        m.type(),
            m.from(),    m.description(), opt_text(m.has_connect_command(), m.connect_command()),
            m.logo_url()};
}
FetchRoutesResponse from_pb(const pb::FetchRoutesResponse& m) {
    FetchRoutesResponse out;
    for (const auto& r : m.routes()) out.routes.push_back(from_pb(r));
    return out;
}

// ---- The check -----------------------------------------------------------------------------------

template <class T>
struct Pair;
// Pair<T>::Pb names the libprotobuf message that matches our type T, so each typed test can
// declare its counterpart. A type missing here leaves Pair incomplete and fails to compile.
#define HALVEN_PAIR(ours, theirs) \
    template <>                   \
    struct Pair<ours> {           \
        using Pb = theirs;        \
    };
HALVEN_PAIR(Timestamp, gpb::Timestamp)
HALVEN_PAIR(Empty, gpb::Empty)
HALVEN_PAIR(Name, pb::Name)
HALVEN_PAIR(KeyUsage, pb::KeyUsage)
HALVEN_PAIR(CertificateInfo, pb::CertificateInfo)
HALVEN_PAIR(Certificate, pb::Certificate)
HALVEN_PAIR(ClientCertFromStore, pb::ClientCertFromStore)
HALVEN_PAIR(Connection, pb::Connection)
HALVEN_PAIR(Record, pb::Record)
HALVEN_PAIR(Records, pb::Records)
HALVEN_PAIR(Selector, pb::Selector)
HALVEN_PAIR(ExportRequest, pb::ExportRequest)
HALVEN_PAIR(ConfigData, pb::ConfigData)
HALVEN_PAIR(ImportRequest, pb::ImportRequest)
HALVEN_PAIR(GetTagsResponse, pb::GetTagsResponse)
HALVEN_PAIR(ListenerUpdateRequest, pb::ListenerUpdateRequest)
HALVEN_PAIR(ListenerStatus, pb::ListenerStatus)
HALVEN_PAIR(ListenerStatusResponse, pb::ListenerStatusResponse)
HALVEN_PAIR(StatusUpdatesRequest, pb::StatusUpdatesRequest)
HALVEN_PAIR(ConnectionStatusUpdate, pb::ConnectionStatusUpdate)
HALVEN_PAIR(FetchRoutesRequest, pb::FetchRoutesRequest)
HALVEN_PAIR(PortalRoute, pb::PortalRoute)
HALVEN_PAIR(FetchRoutesResponse, pb::FetchRoutesResponse)
#undef HALVEN_PAIR

template <class T>
class CrossCheckWithLibprotobuf : public ::testing::Test {};

using MessageTypes =
    ::testing::Types<Timestamp, Empty, Name, KeyUsage, CertificateInfo, Certificate, ClientCertFromStore, Connection,
                     Record, Records, Selector, ExportRequest, ConfigData, ImportRequest, GetTagsResponse,
                     ListenerUpdateRequest, ListenerStatus, ListenerStatusResponse, StatusUpdatesRequest,
                     ConnectionStatusUpdate, FetchRoutesRequest, PortalRoute, FetchRoutesResponse>;
// Every type in MessageTypes runs both tests below, 23 types in all.
TYPED_TEST_SUITE(CrossCheckWithLibprotobuf, MessageTypes);

// 300 seeds per type and test give 23 × 300 = 6900 values in each direction.
constexpr int kSeeds = 300;

// Our bytes must parse with libprotobuf, and converting the parsed message back must equal the
// original. A dropped field, a wrong field number or lost presence all fail the comparison.
TYPED_TEST(CrossCheckWithLibprotobuf, ParsesOurBytesToAnEqualMessage) {
    using T = TypeParam;
    for (int seed = 0; seed < kSeeds; ++seed) {
        Random random(static_cast<std::uint64_t>(seed));
        const T value = random_value<T>(random);
        const Bytes ours = encode_message(value);
        typename Pair<T>::Pb parsed;
        ASSERT_TRUE(parsed.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << "seed " << seed;
        // Equality on our types compares presence as well as values; ShortDebugString shows what
        // libprotobuf actually read.
        ASSERT_TRUE(from_pb(parsed) == value) << "seed " << seed << ": " << parsed.ShortDebugString();
    }
}

TYPED_TEST(CrossCheckWithLibprotobuf, DecodesItsBytesToAnEqualValue) {
    using T = TypeParam;
    for (int seed = 0; seed < kSeeds; ++seed) {
        // The 1'000'000 offset gives this test seeds 1000000 to 1000299, disjoint from the 0 to
        // 299 of the other test, so each direction sees different values.
        Random random(static_cast<std::uint64_t>(seed) + 1'000'000);
        const T value = random_value<T>(random);
        typename Pair<T>::Pb theirs;
        to_pb(value, &theirs);
        const std::string bytes = theirs.SerializeAsString();
        // decode_message takes a span of unsigned bytes, so the serialized string is viewed
        // through a reinterpreted pointer without copying.
        auto decoded = decode_message<T>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        // On failure the decoder's error text is printed, and the dereference below is reached
        // only when a value was decoded.
        ASSERT_TRUE(decoded.has_value()) << "seed " << seed << ": " << decoded.error().text();
        ASSERT_TRUE(*decoded == value) << "seed " << seed << ": " << theirs.ShortDebugString();
        // Both write fields in number order, so apart from the map's unordered entries the bytes agree.
        if constexpr (!std::is_same_v<T, ListenerStatusResponse>) {
            // Beyond parsing, this pins our encoder's exact output, including field order and
            // varint widths, to what libprotobuf writes for the same value.
            ASSERT_EQ(str(encode_message(value)), bytes) << "seed " << seed << ": " << theirs.ShortDebugString();
        }
    }
}

}  // namespace
}  // namespace halven::cli
