// Reading what record_to_json wrote gives the same record back, for seeded random records.
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "proto/json/json.hpp"

namespace halven::cli {
namespace {

using nlohmann::json;

// Builds a Record from a seeded 64-bit Mersenne Twister, so the same seed gives the same record
// and a failing seed can be rerun. Each optional member is set or left empty on a fair coin, so
// both the absent and the present case occur.
class RandomRecords {
public:
    explicit RandomRecords(std::uint64_t seed) : rng_(seed) {}

    Record record() {
        Record r;
        r.id = maybe_text();
        r.tags = texts();
        if (chance()) r.conn = connection();
        r.source = maybe_text();
        return r;
    }

private:
    bool chance() { return std::bernoulli_distribution(0.5)(rng_); }

    // Three of four draws land on the minimum, the maximum or a value from -3 to 3, where sign and
    // width errors show. The fourth draws from the whole range.
    template <class Int>
    Int integer() {
        // Mostly the ends of the range and small values, where mistakes show.
        switch (std::uniform_int_distribution<int>(0, 3)(rng_)) {
            case 0:
                return std::numeric_limits<Int>::min();
            case 1:
                return std::numeric_limits<Int>::max();
            case 2:
                return static_cast<Int>(std::uniform_int_distribution<int>(-3, 3)(rng_));
            default:
                return std::uniform_int_distribution<Int>()(rng_);
        }
    }

    // Joins zero to six pieces chosen to stress the writer's escaping: quotes, backslashes,
    // control characters, DEL, multibyte characters, braces and the word null. Zero pieces gives
    // an empty string.
    std::string text() {
        static const char* const kPieces[] = {"a",    "Z",    "0", " ", "\"", "\\", "\n", "\t",  "\x01",
                                              "\x1f", "\x7f", "é", "😀", "/",  "{",  "}",  "null"};
        std::string s;
        const int n = std::uniform_int_distribution<int>(0, 6)(rng_);
        for (int i = 0; i < n; ++i) {
            s += kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(rng_)];
        }
        return s;
    }
    std::optional<std::string> maybe_text() { return chance() ? std::optional(text()) : std::nullopt; }
    std::vector<std::string> texts() {
        // Zero to three texts, so empty lists are covered as well.
        std::vector<std::string> v(std::uniform_int_distribution<std::size_t>(0, 3)(rng_));
        for (auto& s : v) s = text();
        return v;
    }
    Bytes bytes() {
        Bytes b(std::uniform_int_distribution<std::size_t>(0, 5)(rng_));
        for (auto& x : b) x = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng_));
        return b;
    }

    // Nanoseconds are cut to whole milliseconds, to whole microseconds, to zero, or left whole.
    // For example, 123456789 becomes 123000000 in case 1, so each fraction length the writer may
    // emit must read back exactly.
    Timestamp timestamp() {
        // Anywhere in the calendar range, with each of the three fraction lengths and none.
        const std::int64_t seconds = std::uniform_int_distribution<std::int64_t>(-8334601228800, 8210266876799)(rng_);
        std::int32_t nanos = std::uniform_int_distribution<std::int32_t>(0, 999999999)(rng_);
        switch (std::uniform_int_distribution<int>(0, 3)(rng_)) {
            case 0:
                nanos = 0;
                break;
            case 1:
                nanos -= nanos % 1000000;
                break;
            case 2:
                nanos -= nanos % 1000;
                break;
            default:
                break;
        }
        return {seconds, nanos};
    }

    Name name() { return Name{texts(), texts(), texts(), texts(), texts(), texts(), texts(), text(), text()}; }
    KeyUsage key_usage() {
        return KeyUsage{chance(), chance(), chance(), chance(), chance(), chance(),
                        chance(), chance(), chance(), chance(), chance()};
    }
    CertificateInfo info() {
        CertificateInfo i;
        i.version = integer<std::int64_t>();
        i.serial = text();
        if (chance()) i.issuer = name();
        if (chance()) i.subject = name();
        if (chance()) i.not_before = timestamp();
        if (chance()) i.not_after = timestamp();
        if (chance()) i.key_usage = key_usage();
        i.dns_names = texts();
        i.email_addresses = texts();
        i.ip_addresses = texts();
        i.uris = texts();
        i.permitted_dns_domains_critical = chance();
        i.permitted_dns_domains = texts();
        i.excluded_dns_domains = texts();
        i.permitted_ip_ranges = texts();
        i.excluded_ip_ranges = texts();
        i.permitted_email_addresses = texts();
        i.excluded_email_addresses = texts();
        i.permitted_uri_domains = texts();
        i.excluded_uri_domains = texts();
        i.error = maybe_text();
        return i;
    }
    Connection connection() {
        Connection c;
        c.name = maybe_text();
        c.remote_addr = text();
        c.listen_addr = maybe_text();
        c.halven_url = maybe_text();
        // Three equally likely TLS states: no choice, disableTlsVerification with either value, or
        // caCert with zero to five bytes.
        switch (std::uniform_int_distribution<int>(0, 2)(rng_)) {
            case 0:
                break;
            case 1:
                c.tls_options = DisableTlsVerification{chance()};
                break;
            default:
                c.tls_options = CaCert{bytes()};
                break;
        }
        if (chance()) {
            Certificate cert;
            cert.cert = bytes();
            if (chance()) cert.key = bytes();
            if (chance()) cert.info = info();
            c.client_cert = std::move(cert);
        }
        if (chance()) c.client_cert_from_store = ClientCertFromStore{maybe_text(), maybe_text()};
        if (chance()) c.protocol = integer<std::int32_t>();
        if (chance()) c.autostart = chance();
        return c;
    }

    std::mt19937_64 rng_;
};

// For each of 400 seeds, the record is written, then read back from the JSON value and again from
// its dumped text, and both reads must equal the original.
TEST(JsonRoundTrip, ReadingAWrittenRecordGivesTheSameRecordFromTheValueAndFromItsText) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Record record = RandomRecords(seed).record();
        auto written = record_to_json(record);
        ASSERT_TRUE(written) << written.error();

        auto from_value = record_from_json(*written);
        ASSERT_TRUE(from_value) << from_value.error();
        EXPECT_EQ(*from_value, record);

        // The way it really travels: as text to the page and back.
        const std::string text = written->dump();
        auto from_text = record_from_json(json::parse(text));
        // On failure the dumped text is printed as well, so the refused form can be seen.
        ASSERT_TRUE(from_text) << from_text.error() << "\n" << text;
        EXPECT_EQ(*from_text, record) << text;
    }
}

}  // namespace
}  // namespace halven::cli
