// The benchmark client built on grpc++'s generated stubs: bench_grpcpp <port>.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "bench/grpc/bench_common.hpp"
#include "halven_cli.grpc.pb.h"

namespace pb = halven::cli;
using namespace halven::bench;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_grpcpp: %s\n", what.c_str());
    std::exit(1);
}

// Fails the whole bench unless List succeeds with exactly 100 records, so the server must hold
// that many.
void list(pb::Config::Stub& stub) {
    grpc::ClientContext context;
    pb::Selector selector;
    selector.set_all(true);
    pb::Records records;
    const grpc::Status status = stub.List(&context, selector, &records);
    if (!status.ok() || records.records_size() != 100) fail("List failed: " + status.error_message());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: bench_grpcpp <port>");
    // Both stubs share this one channel, so every call of the bench goes over it.
    auto channel = grpc::CreateChannel(std::string("127.0.0.1:") + argv[1], grpc::InsecureChannelCredentials());
    auto config = pb::Config::NewStub(channel);
    auto listener = pb::Listener::NewStub(channel);

    for (int i = 0; i < kWarmupCalls; ++i) list(*config);
    std::vector<double> samples;
    for (int i = 0; i < kLatencyCalls; ++i) {
        const auto start = Clock::now();
        list(*config);
        samples.push_back(seconds_since(start) * 1e6);
    }
    const double p50 = median_us(samples);

    // fetch_sub returns the value before the decrement, so only the values 20000 down to 1 let a
    // call through. That makes exactly kThroughputCalls calls among the 16 threads, and each
    // thread stops at its first value that is not positive.
    std::atomic<int> left{kThroughputCalls};
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int i = 0; i < kConcurrency; ++i)
        callers.emplace_back([&] {
            while (left.fetch_sub(1) > 0) list(*config);
        });
    for (auto& c : callers) c.join();
    const double qps = kThroughputCalls / seconds_since(start);

    double best = 0;
    for (int round = 0; round < kStreamRounds; ++round) {
        const auto t0 = Clock::now();
        grpc::ClientContext context;
        pb::StatusUpdatesRequest request;
        // The request carries the expected message count as its connection id. A round fails
        // unless exactly that many updates arrive and the stream ends with OK status.
        request.set_connection_id(std::to_string(kStreamMessages));
        auto reader = listener->StatusUpdates(&context, request);
        pb::ConnectionStatusUpdate update;
        long count = 0;
        while (reader->Read(&update)) ++count;
        const grpc::Status status = reader->Finish();
        if (!status.ok() || count != kStreamMessages) fail("stream failed: " + status.error_message());
        // Only the fastest round is kept. Its rate counts the call's setup as well as the
        // messages.
        best = std::max(best, count / seconds_since(t0));
    }

    print_result("grpc++", qps, best, p50);
}
