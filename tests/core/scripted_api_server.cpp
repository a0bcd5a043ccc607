// core_test_server [bench]: a grpc++ server of halven.cli for the core's failure tests and the
// benchmarks. It runs in a process of its own because the generated message types carry the same
// names as the application's. Prints "port <n>" once it listens on 127.0.0.1 and serves until
// killed. Given "--grpc-addr 127.0.0.1:<port>", as the application starts halven-cli, it listens
// there instead, so that a benchmark can put it beside the application in halven-cli's place.
//
// What each call does is chosen by its request:
//   List      ids[0] "slow": one record after 1.5 s; "not_found": NOT_FOUND without message;
//             "big:<n>": one record whose name is n bytes; otherwise one record per id.
//             In bench mode: 1,000 records with every field set, whatever the selector.
//   Delete    ids[0] "fail": INTERNAL with a message holding a quote, a backslash and a line feed.
//   Upsert    the record with id "stored-1" and the tag "stored" added.
//   GetTags   "a", "b".
//   Export    format 99: INVALID_ARGUMENT "bad format"; otherwise the bytes "exported:" + format.
//   Import    data "reject": INVALID_ARGUMENT "bad data"; otherwise OK.
//   StatusUpdates  id "three": three updates, then OK; "fail_after_two": two, then UNAVAILABLE
//             "gone"; "unknown": NOT_FOUND "no such connection" at once; "bad_ts": an update whose
//             timestamp has no text, then one that has; "flood": updates without pause until the
//             call is cancelled; "flood:<n>": the same with updates of n encoded bytes (0 or 2 to
//             129), the empty update for 0, else only a peer address "peer-<k>" padded with dots;
//             anything else: two updates 200 ms apart.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "halven_cli.grpc.pb.h"

namespace {

namespace pb = halven::cli;
using grpc::ServerContext;
using grpc::Status;

bool bench_mode = false;

void fill_full_record(pb::Record* record, int i) {
    record->set_id("record-" + std::to_string(i));
    record->add_tags("tag-a");
    record->add_tags("tag-" + std::to_string(i % 7));
    record->set_source("bench");
    auto* conn = record->mutable_conn();
    conn->set_name("connection number " + std::to_string(i));
    conn->set_remote_addr("tcp+https://gateway.example.com/route/" + std::to_string(i));
    conn->set_listen_addr("127.0.0.1:" + std::to_string(10000 + i));
    conn->set_halven_url("https://gateway.example.com");
    conn->set_disable_tls_verification(i % 2 == 0);
    conn->set_protocol(pb::TCP);
    conn->set_autostart(true);
    auto* cert = conn->mutable_client_cert();
    cert->set_cert(std::string(600, static_cast<char>('A' + i % 26)));
    cert->set_key(std::string(200, 'k'));
    auto* info = cert->mutable_info();
    info->set_version(3);
    info->set_serial("0a:1b:2c:" + std::to_string(i));
    info->mutable_issuer()->add_organization("Example CA");
    info->mutable_issuer()->set_common_name("Example Root");
    info->mutable_subject()->add_country("NL");
    info->mutable_subject()->set_common_name("client-" + std::to_string(i));
    info->mutable_not_before()->set_seconds(1700000000);
    info->mutable_not_after()->set_seconds(1800000000);
    info->mutable_not_after()->set_nanos(500000000);
    info->mutable_key_usage()->set_digital_signature(true);
    info->mutable_key_usage()->set_client_auth(true);
    info->add_dns_names("client-" + std::to_string(i) + ".example.com");
    info->add_ip_addresses("10.0.0." + std::to_string(i % 250));
    auto* store = conn->mutable_client_cert_from_store();
    store->set_issuer_filter("CN=Example");
}

class ConfigService final : public pb::Config::Service {
    Status List(ServerContext*, const pb::Selector* request, pb::Records* reply) override {
        if (bench_mode) {
            for (int i = 0; i < 1000; ++i) fill_full_record(reply->add_records(), i);
            return Status::OK;
        }
        const std::string first = request->ids_size() > 0 ? request->ids(0) : "";
        if (first == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (first == "not_found") return Status(grpc::StatusCode::NOT_FOUND, "");
        if (first.rfind("big:", 0) == 0) {
            auto* record = reply->add_records();
            record->mutable_conn()->set_name(std::string(std::stoul(first.substr(4)), 'x'));
            return Status::OK;
        }
        for (const auto& id : request->ids()) {
            auto* record = reply->add_records();
            record->set_id(id);
            record->add_tags("t");
            record->mutable_conn()->set_remote_addr("remote-" + id);
        }
        return Status::OK;
    }
    Status Delete(ServerContext*, const pb::Selector* request, google::protobuf::Empty*) override {
        if (request->ids_size() > 0 && request->ids(0) == "fail") {
            return Status(grpc::StatusCode::INTERNAL, "store \"locked\"\\\nretry");
        }
        return Status::OK;
    }
    Status Upsert(ServerContext*, const pb::Record* request, pb::Record* reply) override {
        *reply = *request;
        reply->set_id("stored-1");
        reply->add_tags("stored");
        return Status::OK;
    }
    Status GetTags(ServerContext*, const google::protobuf::Empty*, pb::GetTagsResponse* reply) override {
        reply->add_tags("a");
        reply->add_tags("b");
        return Status::OK;
    }
    Status Export(ServerContext*, const pb::ExportRequest* request, pb::ConfigData* reply) override {
        if (request->format() == 99) return Status(grpc::StatusCode::INVALID_ARGUMENT, "bad format");
        reply->set_data("exported:" + std::to_string(request->format()));
        return Status::OK;
    }
    Status Import(ServerContext*, const pb::ImportRequest* request, google::protobuf::Empty*) override {
        if (request->data() == "reject") return Status(grpc::StatusCode::INVALID_ARGUMENT, "bad data");
        return Status::OK;
    }
    Status FetchRoutes(ServerContext*, const pb::FetchRoutesRequest* request, pb::FetchRoutesResponse* reply) override {
        auto* route = reply->add_routes();
        route->set_id("r1");
        route->set_name(request->server_url());
        return Status::OK;
    }
};

class ListenerService final : public pb::Listener::Service {
    Status Update(ServerContext*, const pb::ListenerUpdateRequest* request,
                  pb::ListenerStatusResponse* reply) override {
        for (const auto& id : request->connection_ids()) {
            (*reply->mutable_listeners())[id].set_listening(request->connected());
        }
        return Status::OK;
    }
    Status GetStatus(ServerContext*, const pb::Selector*, pb::ListenerStatusResponse* reply) override {
        (*reply->mutable_listeners())["c1"].set_listen_addr("127.0.0.1:1");
        return Status::OK;
    }
    Status StatusUpdates(ServerContext* context, const pb::StatusUpdatesRequest* request,
                         grpc::ServerWriter<pb::ConnectionStatusUpdate>* writer) override {
        const std::string& id = request->connection_id();
        if (id == "unknown") return Status(grpc::StatusCode::NOT_FOUND, "no such connection");
        writer->SendInitialMetadata();
        auto send = [&](int n, std::int64_t seconds) {
            pb::ConnectionStatusUpdate update;
            update.set_id(id);
            update.set_status(pb::CONNECTED);
            update.set_peer_addr("peer-" + std::to_string(n));
            update.mutable_ts()->set_seconds(seconds);
            return writer->Write(update);
        };
        if (id == "three") {
            for (int n = 1; n <= 3; ++n) send(n, 1700000000 + n);
            return Status::OK;
        }
        if (id == "fail_after_two") {
            send(1, 1700000001);
            send(2, 1700000002);
            return Status(grpc::StatusCode::UNAVAILABLE, "gone");
        }
        if (id == "flood") {
            for (int n = 1; send(n, 1700000000 + n); ++n) {
            }
            return Status::CANCELLED;
        }
        if (id.rfind("flood:", 0) == 0) {
            const std::size_t size = std::stoul(id.substr(6));
            pb::ConnectionStatusUpdate update;
            for (std::uint64_t n = 1;; ++n) {
                if (size >= 2) {
                    // A field number below 16 and a length below 128: two bytes before the text.
                    std::string peer = "peer-" + std::to_string(n);
                    peer.resize(size - 2, '.');
                    update.set_peer_addr(std::move(peer));
                }
                if (!writer->Write(update)) return Status::CANCELLED;
            }
        }
        if (id == "bad_ts") {
            send(1, 999999999999999LL);  // far outside the calendar range: no text
            send(2, 1700000002);
            return Status::OK;
        }
        for (int n = 1; n <= 2 && !context->IsCancelled(); ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            send(n, 1700000000 + n);
        }
        return Status::OK;
    }
};

}  // namespace

int main(int argc, char** argv) {
    bench_mode = argc > 1 && std::string(argv[1]) == "bench";
    std::string address = "127.0.0.1:0";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--grpc-addr") address = argv[i + 1];
    }
    ConfigService config;
    ListenerService listener;
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&config);
    builder.RegisterService(&listener);
    auto server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::fprintf(stderr, "core_test_server: cannot listen\n");
        return 1;
    }
    std::printf("port %d\n", port);
    std::fflush(stdout);
    server->Wait();
}
