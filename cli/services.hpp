#pragma once

#include <filesystem>

#include "cli/listener_manager.hpp"
#include "cli/record_store.hpp"
#include "cli/status_hub.hpp"
#include "halven_cli.grpc.pb.h"

namespace halven::api_process {

// halven.cli.Config: the stored records, export and import, and the gateways' routes.
class ConfigService final : public halven::cli::Config::Service {
public:
    ConfigService(RecordStore& store, ListenerManager& listeners, std::filesystem::path routes_file);

    grpc::Status List(grpc::ServerContext*, const halven::cli::Selector*, halven::cli::Records*) override;
    grpc::Status Delete(grpc::ServerContext*, const halven::cli::Selector*, google::protobuf::Empty*) override;
    grpc::Status Upsert(grpc::ServerContext*, const halven::cli::Record*, halven::cli::Record*) override;
    grpc::Status GetTags(grpc::ServerContext*, const google::protobuf::Empty*, halven::cli::GetTagsResponse*) override;
    grpc::Status Export(grpc::ServerContext*, const halven::cli::ExportRequest*, halven::cli::ConfigData*) override;
    grpc::Status Import(grpc::ServerContext*, const halven::cli::ImportRequest*, google::protobuf::Empty*) override;
    grpc::Status FetchRoutes(grpc::ServerContext*, const halven::cli::FetchRoutesRequest*,
                             halven::cli::FetchRoutesResponse*) override;

private:
    RecordStore& store_;
    ListenerManager& listeners_;
    std::filesystem::path routes_file_;
};

// halven.cli.Listener: the records' local listeners and their live status. StatusUpdates runs on
// grpc's callback API: an open stream is a small object woken by the hub, not a waiting thread.
class ListenerService final
    : public halven::cli::Listener::WithCallbackMethod_StatusUpdates<halven::cli::Listener::Service> {
public:
    ListenerService(RecordStore& store, ListenerManager& listeners, StatusHub& hub);

    grpc::Status Update(grpc::ServerContext*, const halven::cli::ListenerUpdateRequest*,
                        halven::cli::ListenerStatusResponse*) override;
    grpc::Status GetStatus(grpc::ServerContext*, const halven::cli::Selector*,
                           halven::cli::ListenerStatusResponse*) override;
    using WithCallbackMethod_StatusUpdates::StatusUpdates;
    grpc::ServerWriteReactor<halven::cli::ConnectionStatusUpdate>* StatusUpdates(
        grpc::CallbackServerContext*, const halven::cli::StatusUpdatesRequest*) override;

private:
    RecordStore& store_;
    ListenerManager& listeners_;
    StatusHub& hub_;
};

// Starts the listeners of every record whose connection has autostart set.
void start_autostart_listeners(RecordStore& store, ListenerManager& listeners);

}  // namespace halven::api_process
