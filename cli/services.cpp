#include "cli/services.hpp"

#include "cli/export_document.hpp"
#include "cli/log.hpp"
#include "cli/routes_file.hpp"

namespace halven_cli {
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;
namespace pb = halven::cli;

ConfigService::ConfigService(RecordStore& store, ListenerManager& listeners, std::filesystem::path routes_file)
    : store_(store), listeners_(listeners), routes_file_(std::move(routes_file)) {}

Status ConfigService::List(ServerContext*, const pb::Selector* selector, pb::Records* reply) {
  std::vector<pb::Record> records;
  if (Status st = store_.list(*selector, records); !st.ok()) return st;
  for (pb::Record& r : records) *reply->add_records() = std::move(r);
  return Status::OK;
}

Status ConfigService::Delete(ServerContext*, const pb::Selector* selector, google::protobuf::Empty*) {
  std::vector<std::string> removed;
  if (Status st = store_.remove(*selector, removed); !st.ok()) return st;
  // A listener whose record is gone could no longer be seen or stopped.
  for (const std::string& id : removed) listeners_.forget(id);
  return Status::OK;
}

Status ConfigService::Upsert(ServerContext*, const pb::Record* record, pb::Record* reply) {
  if (Status st = store_.upsert(*record, *reply); !st.ok()) return st;
  // A running listener would otherwise go on carrying to what the record said before.
  listeners_.refresh(*reply);
  return Status::OK;
}

Status ConfigService::GetTags(ServerContext*, const google::protobuf::Empty*, pb::GetTagsResponse* reply) {
  std::vector<std::string> tags;
  if (Status st = store_.tags(tags); !st.ok()) return st;
  for (std::string& t : tags) reply->add_tags(std::move(t));
  return Status::OK;
}

Status ConfigService::Export(ServerContext*, const pb::ExportRequest* request, pb::ConfigData* reply) {
  if (request->format() != pb::EXPORT_FORMAT_JSON) {
    return Status(StatusCode::INVALID_ARGUMENT,
                  "export format " + std::to_string(request->format()) + " is not offered; use 2 (JSON)");
  }
  std::vector<pb::Record> records;
  if (Status st = store_.list(request->selector(), records); !st.ok()) return st;
  reply->set_data(write_export_document(records, request->remove_tags()));
  return Status::OK;
}

Status ConfigService::Import(ServerContext*, const pb::ImportRequest* request, google::protobuf::Empty*) {
  std::vector<pb::Record> records;
  if (std::string err = read_export_document(request->data(), records); !err.empty()) {
    return Status(StatusCode::INVALID_ARGUMENT, "cannot import: " + err);
  }
  std::vector<std::string> replaced;
  for (const pb::Record& r : records) {
    if (!r.id().empty()) replaced.push_back(r.id());
  }
  Status st = store_.upsert_all(std::move(records));
  if (st.error_code() == StatusCode::INVALID_ARGUMENT) return Status(st.error_code(), "cannot import: " + st.error_message());
  if (!st.ok()) return st;
  for (const std::string& id : replaced) {
    std::optional<pb::Record> stored;
    if (store_.find(id, stored).ok() && stored) listeners_.refresh(*stored);
  }
  return Status::OK;
}

Status ConfigService::FetchRoutes(ServerContext*, const pb::FetchRoutesRequest* request,
                                  pb::FetchRoutesResponse* reply) {
  return read_gateway_routes(routes_file_, request->server_url(), *reply);
}

ListenerService::ListenerService(RecordStore& store, ListenerManager& listeners, StatusHub& hub)
    : store_(store), listeners_(listeners), hub_(hub) {}

Status ListenerService::Update(ServerContext*, const pb::ListenerUpdateRequest* request,
                               pb::ListenerStatusResponse* reply) {
  // Every id is looked up before anything changes, so an unknown id changes nothing.
  std::vector<pb::Record> records;
  for (const std::string& id : request->connection_ids()) {
    std::optional<pb::Record> record;
    if (Status st = store_.find(id, record); !st.ok()) return st;
    if (!record) return Status(StatusCode::NOT_FOUND, "no connection with id \"" + id + "\"");
    records.push_back(std::move(*record));
  }
  auto& map = *reply->mutable_listeners();
  for (const pb::Record& r : records) {
    map[r.id()] = request->connected() ? listeners_.start(r) : listeners_.stop(r.id());
  }
  return Status::OK;
}

Status ListenerService::GetStatus(ServerContext*, const pb::Selector* selector,
                                  pb::ListenerStatusResponse* reply) {
  std::vector<pb::Record> records;
  if (Status st = store_.list(*selector, records); !st.ok()) return st;
  auto& map = *reply->mutable_listeners();
  for (const pb::Record& r : records) map[r.id()] = listeners_.status(r.id());
  return Status::OK;
}

Status ListenerService::StatusUpdates(ServerContext* ctx, const pb::StatusUpdatesRequest* request,
                                      grpc::ServerWriter<pb::ConnectionStatusUpdate>* writer) {
  const std::string& id = request->connection_id();
  std::optional<pb::Record> record;
  if (Status st = store_.find(id, record); !st.ok()) return st;
  if (!record) return Status(StatusCode::NOT_FOUND, "no connection with id \"" + id + "\"");
  auto subscription = hub_.subscribe(id);
  // The header tells the caller that the stream is registered: from here on no update of this
  // connection is missed.
  writer->SendInitialMetadata();
  while (!ctx->IsCancelled() && !subscription->closed()) {
    auto update = subscription->next(std::chrono::milliseconds(200));
    if (update && !writer->Write(*update)) break;
  }
  hub_.unsubscribe(id, subscription);
  return Status::OK;
}

void start_autostart_listeners(RecordStore& store, ListenerManager& listeners) {
  pb::Selector all;
  all.set_all(true);
  std::vector<pb::Record> records;
  if (Status st = store.list(all, records); !st.ok()) {
    log_error("cannot start autostart listeners: " + st.error_message());
    return;
  }
  for (const pb::Record& r : records) {
    if (r.conn().has_autostart() && r.conn().autostart()) listeners.start(r);
  }
}

}  // namespace halven_cli
