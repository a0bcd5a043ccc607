/*
 * Backs ScriptedServer with grpc++ services whose handlers hand the method name and the serialized
 * request to the test's Script, then turn the ScriptedAnswer into the reply and the final status.
 * Impl owns the script and both services, and the services hold the script by reference. The
 * constructor binds, registers and starts the server. shutdown stops it at most once, however
 * often it is called.
 */
#include "tests/grpc/scripted_server.hpp"

#include <stdexcept>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "halven_cli.grpc.pb.h"

namespace halven::grpc::testing {

namespace pb = ::halven::cli;

namespace {

template <class Request, class Reply>
::grpc::Status answer_unary(const Script& script, const char* method, const Request& request, Reply* reply) {
    // A unary call uses only the first of answer.replies; with none, the reply stays a default
    // message. The delay is slept on the handler thread, so it holds this call open before it
    // answers.
    ScriptedAnswer answer = script(method, request.SerializeAsString());
    std::this_thread::sleep_for(answer.delay);
    if (!answer.replies.empty() && !reply->ParseFromString(answer.replies.front()))
        return ::grpc::Status(::grpc::StatusCode::INTERNAL, "scripted reply does not parse");
    // Any scripted number passes through the cast as the status code, so 0 reports success with
    // the parsed reply.
    return ::grpc::Status(static_cast<::grpc::StatusCode>(answer.code), answer.message);
}

class ConfigService final : public pb::Config::Service {
public:
    explicit ConfigService(const Script& script) : script_(script) {}
// Each expansion overrides one generated unary handler and names it to the script by stringizing
// Method, so the script sees "List", "Upsert" and so on. The macro stays defined until
// ListenerService has used it too.
#define HALVEN_SCRIPTED(Method, Request, Reply)                                                    \
    ::grpc::Status Method(::grpc::ServerContext*, const Request* request, Reply* reply) override { \
        return answer_unary(script_, #Method, *request, reply);                                    \
    }
    HALVEN_SCRIPTED(List, pb::Selector, pb::Records)
    HALVEN_SCRIPTED(Delete, pb::Selector, ::google::protobuf::Empty)
    HALVEN_SCRIPTED(Upsert, pb::Record, pb::Record)
    HALVEN_SCRIPTED(GetTags, ::google::protobuf::Empty, pb::GetTagsResponse)
    HALVEN_SCRIPTED(Export, pb::ExportRequest, pb::ConfigData)
    HALVEN_SCRIPTED(Import, pb::ImportRequest, ::google::protobuf::Empty)
    HALVEN_SCRIPTED(FetchRoutes, pb::FetchRoutesRequest, pb::FetchRoutesResponse)

private:
    // Refers to Impl::script, which Impl declares before this service, so it is built first and
    // outlives it.
    const Script& script_;
};

class ListenerService final : public pb::Listener::Service {
public:
    explicit ListenerService(const Script& script) : script_(script) {}
    HALVEN_SCRIPTED(Update, pb::ListenerUpdateRequest, pb::ListenerStatusResponse)
    HALVEN_SCRIPTED(GetStatus, pb::Selector, pb::ListenerStatusResponse)
#undef HALVEN_SCRIPTED

    ::grpc::Status StatusUpdates(::grpc::ServerContext* context, const pb::StatusUpdatesRequest* request,
                                 ::grpc::ServerWriter<pb::ConnectionStatusUpdate>* writer) override {
        ScriptedAnswer answer = script_("StatusUpdates", request->SerializeAsString());
        // The delay comes before every message, the first included. With no replies the call ends
        // at once with the scripted status.
        for (const auto& bytes : answer.replies) {
            std::this_thread::sleep_for(answer.delay);
            // Checked before each write, so a client that gave up stops the loop within one delay.
            if (context->IsCancelled()) return ::grpc::Status::CANCELLED;
            pb::ConnectionStatusUpdate update;
            if (!update.ParseFromString(bytes))
                return ::grpc::Status(::grpc::StatusCode::INTERNAL, "scripted reply does not parse");
            // Write fails once the stream is gone; the call then ends as cancelled instead of
            // playing the rest of the script.
            if (!writer->Write(update)) return ::grpc::Status::CANCELLED;
        }
        return ::grpc::Status(static_cast<::grpc::StatusCode>(answer.code), answer.message);
    }

private:
    const Script& script_;
};

}  // namespace

struct ScriptedServer::Impl {
    // Member order matters: script is initialised before config and listener, which keep a
    // reference to it.
    explicit Impl(Script s) : script(std::move(s)), config(script), listener(script) {}
    Script script;
    ConfigService config;
    ListenerService listener;
    std::unique_ptr<::grpc::Server> server;
    int port = 0;
};

ScriptedServer::ScriptedServer(Script script, ScriptedServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(script))) {
    ::grpc::ServerBuilder builder;
    // With options.port 0 the system picks a free port, and BuildAndStart writes the chosen port
    // into impl_->port.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), ::grpc::InsecureServerCredentials(),
                             &impl_->port);
    if (options.serve_config) builder.RegisterService(&impl_->config);
    if (options.serve_listener) builder.RegisterService(&impl_->listener);
    impl_->server = builder.BuildAndStart();
    // A port still at 0 means the bind failed, even when a server object came back.
    if (!impl_->server || impl_->port == 0) throw std::runtime_error("scripted gRPC server did not start");
}

ScriptedServer::~ScriptedServer() { shutdown(); }

void ScriptedServer::shutdown() {
    if (impl_->server) {
        // A deadline of now cancels calls still in flight instead of waiting for them. Resetting
        // the pointer makes later calls, such as the destructor's, do nothing.
        impl_->server->Shutdown(std::chrono::system_clock::now());
        impl_->server->Wait();
        impl_->server.reset();
    }
}

int ScriptedServer::port() const { return impl_->port; }

}  // namespace halven::grpc::testing
