// grpc_test_server <port> <list delay in ms>: serves halven.cli on 127.0.0.1:<port> (0: any free
// port) until it is killed. List answers an empty reply after the delay; every other unary method
// answers an empty reply at once. Prints "port <n>" once it listens.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/grpc/scripted_server.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: grpc_test_server <port> <list delay ms>\n");
        return 2;
    }
    const std::chrono::milliseconds delay(std::atoi(argv[2]));
    halven::grpc::testing::ScriptedServerOptions options;
    options.port = std::atoi(argv[1]);
    halven::grpc::testing::ScriptedServer server(
        [delay](const std::string& method, const std::string&) {
            halven::grpc::testing::ScriptedAnswer answer;
            answer.replies = {""};
            if (method == "List") answer.delay = delay;
            return answer;
        },
        options);
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
