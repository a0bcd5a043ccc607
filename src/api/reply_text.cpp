/*
 * Writes a `list` reply directly as compact JSON text instead of building a JSON value first.
 * Writer appends to one string, and records_reply_text reserves that string once from
 * estimated_size's per-record sums. The write_* functions nest from record to connection,
 * certificate, info and name; each writes null for an absent optional and lists keys in ascending
 * byte order. Writer::string and Writer::timestamp throw NotUtf8 or NoTimestampText out of any
 * depth, and records_reply_text turns these into nullopt or an error and drops the partial text.
 */
#include "src/api/reply_text.hpp"

#include <charconv>

#include "platform/base/utf8.hpp"
#include "proto/json/json.hpp"

namespace halven::api {
namespace {

// Thrown by Writer::string and caught only in records_reply_text, which then returns nullopt for
// the whole reply.
struct NotUtf8 {};
// Carries timestamp_to_text's error out of nested writers up to records_reply_text.
struct NoTimestampText {
    std::string error;
};

// No separators are added automatically: callers write every comma themselves, and key() writes
// the colon. out is public so the caller can reserve it first and move it out at the end.
class Writer {
public:
    std::string out;

    void raw(std::string_view text) { out += text; }

    // The name is not escaped; every key written in this file is a plain ASCII literal.
    void key(std::string_view name) {
        out += '"';
        out += name;
        out += "\":";
    }

    // The check runs before anything is appended, and the throw abandons the whole reply, so
    // partial output never reaches the page.
    void string(std::string_view text) {
        if (!is_valid_utf8(text)) {
            throw NotUtf8{};
        }
        cli::append_json_string(out, text);
    }

    void optional_string(const std::optional<std::string>& text) {
        if (text) {
            string(*text);
        } else {
            raw("null");
        }
    }

    template <class Integer>
    void integer(Integer value) {
        // 24 characters hold any 64-bit integer in decimal, at most 20 characters with a sign, so
        // to_chars cannot run out of room and .ptr is the end of the digits.
        char buffer[24];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        out.append(buffer, end);
    }

    void boolean(bool value) { raw(value ? "true" : "false"); }

    void strings(const std::vector<std::string>& list) {
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            string(list[i]);
        }
        out += ']';
    }

    // Certificates make up most of a full reply, so their bytes are written digit by digit into
    // room made once.
    void bytes(const cli::Bytes& data) {
        const std::size_t start = out.size();
        // Room is made for the two brackets plus four characters per byte ("255,"), so p never
        // passes the end. For example, {7, 42, 255} gets 14 characters and uses "[7,42,255]",
        // which is 10.
        out.resize(start + 2 + 4 * data.size());
        char* p = out.data() + start;
        *p++ = '[';
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (i) *p++ = ',';
            const unsigned b = data[i];
            // Leading digits are written only when present, so 5 gives "5", 42 gives "42", and 200
            // gives "200" because b / 10 % 10 yields the middle 0.
            if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
            if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
            *p++ = static_cast<char>('0' + b % 10);
        }
        *p++ = ']';
        // Shrinks out back to the characters actually written, dropping the unused room.
        out.resize(static_cast<std::size_t>(p - out.data()));
    }

    void timestamp(const std::optional<cli::Timestamp>& ts) {
        if (!ts) {
            raw("null");
            return;
        }
        auto text = cli::timestamp_to_text(*ts);
        // The throw leaves every enclosing writer, so the reply becomes this error rather than
        // half-written text.
        if (!text) throw NoTimestampText{std::move(text).error()};
        string(*text);
    }
};

// Each writer below lists its members in ascending byte order of their keys.

void write_name(Writer& w, const std::optional<cli::Name>& name) {
    if (!name) return w.raw("null");
    w.raw("{");
    // Commas are chained by the comma operator after every member except the last.
    w.key("commonName"), w.string(name->common_name), w.raw(",");
    w.key("country"), w.strings(name->country), w.raw(",");
    w.key("locality"), w.strings(name->locality), w.raw(",");
    w.key("organization"), w.strings(name->organization), w.raw(",");
    w.key("organizationalUnit"), w.strings(name->organizational_unit), w.raw(",");
    w.key("postalCode"), w.strings(name->postal_code), w.raw(",");
    w.key("province"), w.strings(name->province), w.raw(",");
    w.key("serialNumber"), w.string(name->serial_number), w.raw(",");
    w.key("streetAddress"), w.strings(name->street_address);
    w.raw("}");
}

void write_key_usage(Writer& w, const std::optional<cli::KeyUsage>& usage) {
    if (!usage) return w.raw("null");
    w.raw("{");
    w.key("certSign"), w.boolean(usage->cert_sign), w.raw(",");
    w.key("clientAuth"), w.boolean(usage->client_auth), w.raw(",");
    w.key("contentCommitment"), w.boolean(usage->content_commitment), w.raw(",");
    w.key("crlSign"), w.boolean(usage->crl_sign), w.raw(",");
    w.key("dataEncipherment"), w.boolean(usage->data_encipherment), w.raw(",");
    w.key("decipherOnly"), w.boolean(usage->decipher_only), w.raw(",");
    w.key("digitalSignature"), w.boolean(usage->digital_signature), w.raw(",");
    w.key("encipherOnly"), w.boolean(usage->encipher_only), w.raw(",");
    w.key("keyAgreement"), w.boolean(usage->key_agreement), w.raw(",");
    w.key("keyEncipherment"), w.boolean(usage->key_encipherment), w.raw(",");
    w.key("serverAuth"), w.boolean(usage->server_auth);
    w.raw("}");
}

void write_certificate_info(Writer& w, const std::optional<cli::CertificateInfo>& info) {
    if (!info) return w.raw("null");
    w.raw("{");
    w.key("dnsNames"), w.strings(info->dns_names), w.raw(",");
    w.key("emailAddresses"), w.strings(info->email_addresses), w.raw(",");
    w.key("error"), w.optional_string(info->error), w.raw(",");
    w.key("excludedDnsDomains"), w.strings(info->excluded_dns_domains), w.raw(",");
    w.key("excludedEmailAddresses"), w.strings(info->excluded_email_addresses), w.raw(",");
    w.key("excludedIpRanges"), w.strings(info->excluded_ip_ranges), w.raw(",");
    w.key("excludedUriDomains"), w.strings(info->excluded_uri_domains), w.raw(",");
    w.key("ipAddresses"), w.strings(info->ip_addresses), w.raw(",");
    w.key("issuer"), write_name(w, info->issuer), w.raw(",");
    w.key("keyUsage"), write_key_usage(w, info->key_usage), w.raw(",");
    w.key("notAfter"), w.timestamp(info->not_after), w.raw(",");
    w.key("notBefore"), w.timestamp(info->not_before), w.raw(",");
    w.key("permittedDnsDomains"), w.strings(info->permitted_dns_domains), w.raw(",");
    // A key sorts right after any key that is its prefix, so "permittedDnsDomainsCritical" follows
    // "permittedDnsDomains".
    w.key("permittedDnsDomainsCritical"), w.boolean(info->permitted_dns_domains_critical), w.raw(",");
    w.key("permittedEmailAddresses"), w.strings(info->permitted_email_addresses), w.raw(",");
    w.key("permittedIpRanges"), w.strings(info->permitted_ip_ranges), w.raw(",");
    w.key("permittedUriDomains"), w.strings(info->permitted_uri_domains), w.raw(",");
    w.key("serial"), w.string(info->serial), w.raw(",");
    w.key("subject"), write_name(w, info->subject), w.raw(",");
    w.key("uris"), w.strings(info->uris), w.raw(",");
    w.key("version"), w.integer(info->version);
    w.raw("}");
}

void write_certificate(Writer& w, const std::optional<cli::Certificate>& certificate) {
    if (!certificate) return w.raw("null");
    w.raw("{");
    w.key("cert"), w.bytes(certificate->cert), w.raw(",");
    w.key("info"), write_certificate_info(w, certificate->info), w.raw(",");
    // cert is always written as bytes, while key may be absent and is then written as null.
    w.key("key");
    if (certificate->key) {
        w.bytes(*certificate->key);
    } else {
        w.raw("null");
    }
    w.raw("}");
}

void write_store(Writer& w, const std::optional<cli::ClientCertFromStore>& store) {
    if (!store) return w.raw("null");
    w.raw("{");
    w.key("issuerFilter"), w.optional_string(store->issuer_filter), w.raw(",");
    w.key("subjectFilter"), w.optional_string(store->subject_filter);
    w.raw("}");
}

void write_tls_options(Writer& w, const cli::TlsOptions& options) {
    // DisableTlsVerification and CaCert each become a one-member object; any other alternative of
    // the variant is written as null.
    if (const auto* disable = std::get_if<cli::DisableTlsVerification>(&options)) {
        w.raw("{"), w.key("disableTlsVerification"), w.boolean(disable->value), w.raw("}");
    } else if (const auto* ca = std::get_if<cli::CaCert>(&options)) {
        w.raw("{"), w.key("caCert"), w.bytes(ca->value), w.raw("}");
    } else {
        w.raw("null");
    }
}

void write_connection(Writer& w, const std::optional<cli::Connection>& conn) {
    if (!conn) return w.raw("null");
    w.raw("{");
    // autostart and protocol are optional scalars with no Writer helper, so their null is written
    // here by hand.
    w.key("autostart");
    if (conn->autostart) {
        w.boolean(*conn->autostart);
    } else {
        w.raw("null");
    }
    w.raw(",");
    w.key("clientCert"), write_certificate(w, conn->client_cert), w.raw(",");
    w.key("clientCertFromStore"), write_store(w, conn->client_cert_from_store), w.raw(",");
    w.key("halvenUrl"), w.optional_string(conn->halven_url), w.raw(",");
    w.key("listenAddr"), w.optional_string(conn->listen_addr), w.raw(",");
    w.key("name"), w.optional_string(conn->name), w.raw(",");
    w.key("protocol");
    if (conn->protocol) {
        w.integer(*conn->protocol);
    } else {
        w.raw("null");
    }
    w.raw(",");
    // remote_addr is a plain string, so it is never null, unlike the optional strings around it.
    w.key("remoteAddr"), w.string(conn->remote_addr), w.raw(",");
    w.key("tlsOptions"), write_tls_options(w, conn->tls_options);
    w.raw("}");
}

// A record itself is never null; only its conn can be.
void write_record(Writer& w, const cli::Record& record) {
    w.raw("{");
    w.key("conn"), write_connection(w, record.conn), w.raw(",");
    w.key("id"), w.optional_string(record.id), w.raw(",");
    w.key("source"), w.optional_string(record.source), w.raw(",");
    w.key("tags"), w.strings(record.tags);
    w.raw("}");
}

// An upper estimate of a record's text, so that the reply is written into one buffer instead of
// being copied each time it doubles: a byte takes at most four characters ("255,"), and the keys,
// punctuation and short fields of a full record stay well under 2 KiB.
std::size_t estimated_size(const cli::Record& record) {
    // 2048 covers keys, punctuation and short fields. Each listed string adds its length plus 3
    // for quotes and a comma. The result is only used to reserve, so escapes that push past it
    // cost a regrowth, not correctness.
    std::size_t size = 2048;
    auto strings = [&](const std::vector<std::string>& list) {
        for (const auto& s : list) size += s.size() + 3;
    };
    strings(record.tags);
    if (!record.conn) return size;
    const auto& conn = *record.conn;
    size += conn.remote_addr.size() + conn.name.value_or("").size() + conn.listen_addr.value_or("").size() +
            conn.halven_url.value_or("").size();
    // Bytes count four characters each, the same bound Writer::bytes uses.
    if (const auto* ca = std::get_if<cli::CaCert>(&conn.tls_options)) size += 4 * ca->value.size();
    if (conn.client_cert) {
        size += 4 * (conn.client_cert->cert.size() + (conn.client_cert->key ? conn.client_cert->key->size() : 0));
        if (const auto& info = conn.client_cert->info) {
            // 1024 covers the certificate info's keys and fixed fields; the serial and every
            // string list are added on top.
            size += 1024 + info->serial.size();
            for (const auto* list :
                 {&info->dns_names, &info->email_addresses, &info->ip_addresses, &info->uris,
                  &info->permitted_dns_domains, &info->excluded_dns_domains, &info->permitted_ip_ranges,
                  &info->excluded_ip_ranges, &info->permitted_email_addresses, &info->excluded_email_addresses,
                  &info->permitted_uri_domains, &info->excluded_uri_domains}) {
                strings(*list);
            }
        }
    }
    return size;
}

}  // namespace

std::optional<Expected<std::string, std::string>> records_reply_text(const cli::Records& records) {
    Writer w;
    // 2 is for the outer brackets. For example, two records with no conn and no tags reserve 2 +
    // 2048 + 2048 = 4098.
    std::size_t estimate = 2;
    for (const auto& record : records.records) estimate += estimated_size(record);
    w.out.reserve(estimate);
    try {
        w.raw("[");
        for (std::size_t i = 0; i < records.records.size(); ++i) {
            if (i) w.raw(",");
            write_record(w, records.records[i]);
        }
        w.raw("]");
    } catch (const NotUtf8&) {
        return std::nullopt;
    } catch (NoTimestampText& failure) {
        return Expected<std::string, std::string>(Unexpected(std::move(failure.error)));
    }
    return Expected<std::string, std::string>(std::move(w.out));
}

}  // namespace halven::api
