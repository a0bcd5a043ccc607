// A grpc++ server of halven.cli.Config and halven.cli.Listener whose every answer the test
// scripts. Messages cross this interface as encoded bytes, so that the tests can build them with
// the application's own codec (and this file needs none of the generated types, whose names clash
// with proto/types.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halven::grpc::testing {

struct ScriptedAnswer {
    std::vector<std::string> replies;    // encoded reply messages: one for a unary call, any for a stream
    int code = 0;                        // the gRPC status code to finish with
    std::string message;                 // its message
    std::chrono::milliseconds delay{0};  // before the first reply (and between stream messages)
};

// Called on a server thread with the method name ("List", "StatusUpdates", ...) and the encoded
// request.
using Script = std::function<ScriptedAnswer(const std::string& method, const std::string& request)>;

struct ScriptedServerOptions {
    int port = 0;              // 0: any free port
    bool serve_config = true;  // false: halven.cli.Config is not offered at all
    bool serve_listener = true;
};

class ScriptedServer {
public:
    ScriptedServer(Script script, ScriptedServerOptions options = {});
    ~ScriptedServer();

    int port() const;
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace halven::grpc::testing
