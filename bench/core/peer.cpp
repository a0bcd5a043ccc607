// core_bench_peer <endpoint> <rounds> <calls per round>: the same `list` made with grpc++'s
// generated client, the reply printed as JSON by libprotobuf; prints one line per round.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "halven_cli.grpc.pb.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: core_bench_peer <endpoint> <rounds> <calls per round>\n");
        return 2;
    }
    std::string target = argv[1];
    if (target.rfind("http://", 0) == 0) target = target.substr(7);
    const int rounds = std::atoi(argv[2]), calls = std::atoi(argv[3]);
    auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    auto stub = halven::cli::Config::NewStub(channel);
    halven::cli::Selector selector;
    selector.set_all(true);
    // grpc++ needs a fresh ClientContext for each call. JSON printing sits inside the timed call,
    // so this bench, like core_bench_ours, ends each call with reply text. The printer's status is
    // ignored, and only the text length is returned.
    auto call_once = [&]() -> std::size_t {
        grpc::ClientContext context;
        halven::cli::Records records;
        auto status = stub->List(&context, selector, &records);
        if (!status.ok()) {
            std::fprintf(stderr, "core_bench_peer: %s\n", status.error_message().c_str());
            std::exit(1);
        }
        std::string text;
        (void)google::protobuf::util::MessageToJsonString(records, &text);
        return text.size();
    };
    std::size_t bytes = call_once();  // warm-up, and the connection
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) bytes = call_once();
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        // Mean nanoseconds per call, by integer division, followed by the JSON size of the last
        // reply.
        std::printf("%lld %zu\n", static_cast<long long>(ns / calls), bytes);
        std::fflush(stdout);
    }
}
