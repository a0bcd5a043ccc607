// Decoding and encoding a List reply of 1,000 records with every field set, certificates with
// their full details included: our codec and libprotobuf's generated code on the same bytes, one
// run. The last line is the ratio of our times to libprotobuf's.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "halven_cli_check.pb.h"
#include "proto/codec/codec.hpp"

namespace {

using namespace halven::cli;
namespace pb = ::halven::cli_check;

// Fills each byte deterministically as seed + 31*i cut to eight bits, e.g. seed 5 and i = 10 give
// 315, stored as 59. Different seeds keep the CA, certificate and key blobs of one record from
// being identical.
Bytes filled_bytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
    return bytes;
}

// Sets each Name field it names, some with two entries. The street address literal is split after
// its last hex escape because a hex escape would otherwise take in the following e, which is a hex
// digit.
Name full_name(const std::string& who) {
    return Name{.country = {"DE", "AT"},
                .organization = {who + " Tunnels GmbH"},
                .organizational_unit = {"Platform", "Security"},
                .locality = {"Berlin"},
                .province = {"Berlin"},
                .street_address = {"Friedrichstra\xc3\x9f"
                                   "e 123"},
                .postal_code = {"10117"},
                .serial_number = "4711-" + who,
                .common_name = who + ".gateway.example.com"};
}

// Gives a value to each field it names in CertificateInfo, Connection and Record. The parts that
// vary with i (ids, names, ports, blob seeds) make the 1,000 records differ in content while their
// sizes stay close.
Record full_record(int i) {
    const std::string n = std::to_string(i);
    // i % 256 keeps the third IPv4 octet within 0..255, e.g. i = 300 gives 10.0.44.1.
    CertificateInfo info{
        .version = 3,
        .serial = "0x5f3759df" + n,
        .issuer = full_name("issuer" + n),
        .subject = full_name("subject" + n),
        .not_before = Timestamp{.seconds = 1700000000 + i, .nanos = 123456789},
        .not_after = Timestamp{.seconds = 1800000000 + i, .nanos = 987654321},
        .key_usage = KeyUsage{true, true, true, true, true, true, true, true, true, true, true},
        .dns_names = {"db" + n + ".internal.example.com", "db" + n + ".example.com"},
        .email_addresses = {"ops" + n + "@example.com"},
        .ip_addresses = {"10.0." + std::to_string(i % 256) + ".1", "fd00::" + n},
        .uris = {"spiffe://example.com/db/" + n},
        .permitted_dns_domains_critical = true,
        .permitted_dns_domains = {".example.com"},
        .excluded_dns_domains = {".evil.example.com"},
        .permitted_ip_ranges = {"10.0.0.0/8"},
        .excluded_ip_ranges = {"10.66.0.0/16"},
        .permitted_email_addresses = {"example.com"},
        .excluded_email_addresses = {"spam.example.com"},
        .permitted_uri_domains = {".example.com"},
        .excluded_uri_domains = {".evil.example.com"},
        .error = "certificate expires in 30 days",
    };
    // Over the thousand records, listen ports run from 15000 to 15999.
    Connection conn{
        .name = "Database " + n,
        .remote_addr = "tcp://db" + n + ".internal.example.com:5432",
        .listen_addr = "127.0.0.1:" + std::to_string(15000 + i),
        .halven_url = "https://gateway.example.com/",
        .tls_options = CaCert{filled_bytes(600, static_cast<std::uint8_t>(i))},
        .client_cert = Certificate{.cert = filled_bytes(900, static_cast<std::uint8_t>(i + 1)),
                                   .key = filled_bytes(120, static_cast<std::uint8_t>(i + 2)),
                                   .info = info},
        .client_cert_from_store =
            ClientCertFromStore{.issuer_filter = "CN=Example Root CA", .subject_filter = "CN=db" + n},
        .protocol = static_cast<std::int32_t>(Protocol::TCP),
        .autostart = true,
    };
    return Record{
        .id = "3f2c9a1e-" + n, .tags = {"databases", "production"}, .conn = conn, .source = "portal-route-" + n};
}

// Our encoder builds this once, on the first call, and the bytes are kept for the whole run. All
// four benchmarks and the agreement check in main read these same bytes.
const Bytes& reply() {
    static const Bytes bytes = [] {
        Records records;
        for (int i = 0; i < 1000; ++i) records.records.push_back(full_record(i));
        return encode_message(records);
    }();
    return bytes;
}

// Our decoder's reading of the shared bytes, built once. encode_ours encodes this value again, so
// both encoders start from the same content.
const Records& reply_value() {
    static const Records value = decode_records(reply()).value();
    return value;
}

// libprotobuf parses the same bytes, once. A failed parse aborts, because no libprotobuf timing
// would then be comparable.
const pb::Records& reply_message() {
    static const pb::Records message = [] {
        pb::Records m;
        if (!m.ParseFromArray(reply().data(), static_cast<int>(reply().size()))) std::abort();
        return m;
    }();
    return message;
}

// Each iteration decodes the whole 1,000-record reply. DoNotOptimize keeps the result alive so the
// compiler cannot drop the decode.
void decode_ours(benchmark::State& state) {
    const Bytes& bytes = reply();
    for (auto _ : state) {
        auto records = decode_records(bytes);
        benchmark::DoNotOptimize(records);
    }
    // Throughput is counted against the input size, the same bytes decode_libprotobuf reads, so
    // the MB/s figures line up.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void decode_libprotobuf(benchmark::State& state) {
    const Bytes& bytes = reply();
    for (auto _ : state) {
        pb::Records records;
        bool ok = records.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void encode_ours(benchmark::State& state) {
    const Records& records = reply_value();
    for (auto _ : state) {
        Bytes bytes = encode_message(records);
        benchmark::DoNotOptimize(bytes);
    }
    // Bytes processed use the shared reply's size rather than the size of the produced buffer.
    // main checks that libprotobuf's serialization matches those bytes exactly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}

void encode_libprotobuf(benchmark::State& state) {
    const pb::Records& records = reply_message();
    for (auto _ : state) {
        // Each iteration allocates a fresh output string, just as encode_message returns a new
        // Bytes by value, so both sides pay for their output buffer.
        std::string bytes = records.SerializeAsString();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}

// Adjusted CPU times follow this unit on both sides of each ratio, so the unit cancels out of the
// ratio line.
BENCHMARK(decode_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(decode_libprotobuf)->Unit(benchmark::kMicrosecond);
BENCHMARK(encode_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(encode_libprotobuf)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's CPU time per iteration for the ratio line: the median
// of the repetitions when there are several, so that one disturbed repetition does not decide it.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Errored runs are skipped. A plain result overwrites any earlier one under the same name,
        // so without a median the last repetition counts. The "median" aggregate is stored
        // separately, and time_of prefers it.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") medians_[name] = run.GetAdjustedCPUTime();
            } else {
                times_[name] = run.GetAdjustedCPUTime();
            }
        }
    }
    // Our time over libprotobuf's, so 2.0 means ours takes twice as long. It returns -1 when
    // either side has no positive time, e.g. when a benchmark filter left it out.
    double ratio(const std::string& ours, const std::string& theirs) const {
        const double a = time_of(ours), b = time_of(theirs);
        return a > 0 && b > 0 ? a / b : -1;
    }

private:
    double time_of(const std::string& name) const {
        if (auto it = medians_.find(name); it != medians_.end()) return it->second;
        if (auto it = times_.find(name); it != times_.end()) return it->second;
        return -1;
    }

    std::map<std::string, double> times_;
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    // Both decoders must agree on the data before their speed means anything.
    {
        pb::Records check;
        // Requires that libprotobuf parses the bytes into 1,000 records, that our decoder also
        // finds 1,000, and that libprotobuf's serialization equals our encoding byte for byte. It
        // also builds reply and reply_value before any timing starts.
        if (!check.ParseFromArray(reply().data(), static_cast<int>(reply().size())) || check.records_size() != 1000 ||
            reply_value().records.size() != 1000 ||
            check.SerializeAsString() != std::string(reply().begin(), reply().end())) {
            std::fprintf(stderr, "the two codecs disagree on the benchmark data\n");
            return 1;
        }
    }
    std::printf("Records reply: 1000 records, %zu bytes\n", reply().size());
    // Takes benchmark flags, such as repetitions or filters, from the command line before any run.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Printed after Shutdown, when every run has already passed through the reporter.
    std::printf("codec ratio decode=%.2f encode=%.2f\n", reporter.ratio("decode_ours", "decode_libprotobuf"),
                reporter.ratio("encode_ours", "encode_libprotobuf"));
    return 0;
}
