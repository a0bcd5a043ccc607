// The peer of the gRPC benchmark: a grpc++ server whose List answers 100 records and whose
// StatusUpdates sends as many updates as the request's connection_id says, then ends.
// Prints "port <n>" once it listens; runs until it is killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <grpcpp/grpcpp.h>

#include "halven_cli.grpc.pb.h"

namespace pb = halven::cli;

namespace {

// Builds the fixed reply once; fields vary by index, e.g. record 9 gets tags "team-2" and "bench",
// listen port 20009, TLS verification kept (9 is odd) and autostart on (9 % 3 == 0).
pb::Records make_records() {
    pb::Records records;
    for (int i = 0; i < 100; ++i) {
        pb::Record* record = records.add_records();
        record->set_id("record-" + std::to_string(i));
        record->add_tags("team-" + std::to_string(i % 7));
        record->add_tags("bench");
        pb::Connection* conn = record->mutable_conn();
        conn->set_name("Connection number " + std::to_string(i));
        conn->set_remote_addr("service-" + std::to_string(i) + ".internal.example:5432");
        conn->set_listen_addr("127.0.0.1:" + std::to_string(20000 + i));
        conn->set_halven_url("https://gateway.example/" + std::to_string(i));
        conn->set_disable_tls_verification(i % 2 == 0);
        conn->set_protocol(pb::TCP);
        conn->set_autostart(i % 3 == 0);
        record->set_source("bench");
    }
    return records;
}

class Config final : public pb::Config::Service {
public:
    grpc::Status List(grpc::ServerContext*, const pb::Selector*, pb::Records* reply) override {
        *reply = records_;
        return grpc::Status::OK;
    }

private:
    // Built once when the service object is made and const afterwards, so concurrent List calls
    // only read it.
    const pb::Records records_ = make_records();
};

class Listener final : public pb::Listener::Service {
public:
    grpc::Status StatusUpdates(grpc::ServerContext*, const pb::StatusUpdatesRequest* request,
                               grpc::ServerWriter<pb::ConnectionStatusUpdate>* writer) override {
        // The id field carries the update count, e.g. "1000" gives 1000 writes; atol gives 0 for
        // text that is not a number, so such a request gets no updates and ends OK at once.
        const long count = std::atol(request->connection_id().c_str());
        pb::ConnectionStatusUpdate update;
        update.set_id("connection-0042");
        update.set_peer_addr("203.0.113.7:51234");
        update.set_status(pb::CONNECTED);
        for (long i = 0; i < count; ++i) {
            // Only the timestamp changes between writes; e.g. i = 1234 gives seconds 1700001234
            // and nanos 234000.
            update.mutable_ts()->set_seconds(1700000000 + i);
            update.mutable_ts()->set_nanos(static_cast<int>(i % 1000) * 1000);
            // Write returns false once the stream can no longer be written, e.g. the client went
            // away, and the call ends there instead of running out its count.
            if (!writer->Write(update)) return grpc::Status::CANCELLED;
        }
        return grpc::Status::OK;
    }
};

}  // namespace

int main() {
    Config config;
    Listener listener;
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free loopback port; the chosen number is stored in port when
    // the server is built and started below, which is why it is printed only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&config);
    builder.RegisterService(&listener);
    auto server = builder.BuildAndStart();
    if (!server) return 1;
    std::printf("port %d\n", port);
    // Flushed so that a reader on a pipe sees the port line at once rather than when the buffer
    // fills.
    std::fflush(stdout);
    // Blocks for the life of the process; config and listener live on main's stack, so they
    // outlive the server.
    server->Wait();
}
