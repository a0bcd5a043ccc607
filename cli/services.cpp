#include "cli/services.hpp"

#include <mutex>
#include <optional>

#include "cli/export_document.hpp"
#include "cli/log.hpp"
#include "cli/routes_file.hpp"

namespace halven::api_process {
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;
namespace pb = halven::cli;

ConfigService::ConfigService(RecordStore& store, ListenerManager& listeners, std::filesystem::path routes_file)
    : store_(store), listeners_(listeners), routes_file_(std::move(routes_file)) {}

Status ConfigService::List(ServerContext*, const pb::Selector* selector, pb::Records* reply) {
    halven::Expected<std::vector<pb::Record>, Status> records = store_.list(*selector);
    if (!records) return records.error();
    for (pb::Record& r : *records) *reply->add_records() = std::move(r);
    return Status::OK;
}

Status ConfigService::Delete(ServerContext*, const pb::Selector* selector, google::protobuf::Empty*) {
    halven::Expected<std::vector<std::string>, Status> removed = store_.remove(*selector);
    if (!removed) return removed.error();
    // A listener whose record is gone could no longer be seen or stopped.
    for (const std::string& id : *removed) listeners_.forget(id);
    return Status::OK;
}

Status ConfigService::Upsert(ServerContext*, const pb::Record* record, pb::Record* reply) {
    halven::Expected<pb::Record, Status> stored = store_.upsert(*record);
    if (!stored) return stored.error();
    *reply = std::move(stored).value();
    // A running listener would otherwise go on carrying to what the record said before.
    listeners_.refresh(*reply);
    return Status::OK;
}

Status ConfigService::GetTags(ServerContext*, const google::protobuf::Empty*, pb::GetTagsResponse* reply) {
    halven::Expected<std::vector<std::string>, Status> tags = store_.tags();
    if (!tags) return tags.error();
    for (std::string& t : *tags) reply->add_tags(std::move(t));
    return Status::OK;
}

Status ConfigService::Export(ServerContext*, const pb::ExportRequest* request, pb::ConfigData* reply) {
    if (request->format() != pb::EXPORT_FORMAT_JSON) {
        return Status(StatusCode::INVALID_ARGUMENT,
                      "export format " + std::to_string(request->format()) + " is not offered; use 2 (JSON)");
    }
    halven::Expected<std::vector<pb::Record>, Status> records = store_.list(request->selector());
    if (!records) return records.error();
    halven::Expected<std::string, std::string> document = write_export_document(*records, request->remove_tags());
    if (!document) return Status(StatusCode::FAILED_PRECONDITION, "cannot export: " + document.error());
    reply->set_data(std::move(document).value());
    return Status::OK;
}

Status ConfigService::Import(ServerContext*, const pb::ImportRequest* request, google::protobuf::Empty*) {
    halven::Expected<std::vector<pb::Record>, std::string> read = read_export_document(request->data());
    if (!read) return Status(StatusCode::INVALID_ARGUMENT, "cannot import: " + read.error());
    std::vector<pb::Record> records = std::move(read).value();
    std::vector<std::string> replaced;
    for (const pb::Record& r : records) {
        if (!r.id().empty()) replaced.push_back(r.id());
    }
    Status st = store_.upsert_all(std::move(records));
    if (st.error_code() == StatusCode::INVALID_ARGUMENT)
        return Status(st.error_code(), "cannot import: " + st.error_message());
    if (!st.ok()) return st;
    for (const std::string& id : replaced) {
        if (auto stored = store_.find(id); stored && *stored) listeners_.refresh(**stored);
    }
    return Status::OK;
}

Status ConfigService::FetchRoutes(ServerContext*, const pb::FetchRoutesRequest* request,
                                  pb::FetchRoutesResponse* reply) {
    halven::Expected<pb::FetchRoutesResponse, Status> routes = read_gateway_routes(routes_file_, request->server_url());
    if (!routes) return routes.error();
    *reply = std::move(routes).value();
    return Status::OK;
}

ListenerService::ListenerService(RecordStore& store, ListenerManager& listeners, StatusHub& hub)
    : store_(store), listeners_(listeners), hub_(hub) {}

Status ListenerService::Update(ServerContext*, const pb::ListenerUpdateRequest* request,
                               pb::ListenerStatusResponse* reply) {
    // Every id is looked up before anything changes, so an unknown id changes nothing.
    std::vector<pb::Record> records;
    for (const std::string& id : request->connection_ids()) {
        halven::Expected<std::optional<pb::Record>, Status> record = store_.find(id);
        if (!record) return record.error();
        if (!*record) return Status(StatusCode::NOT_FOUND, "no connection with id \"" + id + "\"");
        records.push_back(std::move(**record));
    }
    auto& map = *reply->mutable_listeners();
    for (const pb::Record& r : records) {
        map[r.id()] = request->connected() ? listeners_.start(r) : listeners_.stop(r.id());
    }
    return Status::OK;
}

Status ListenerService::GetStatus(ServerContext*, const pb::Selector* selector, pb::ListenerStatusResponse* reply) {
    halven::Expected<std::vector<pb::Record>, Status> records = store_.list(*selector);
    if (!records) return records.error();
    auto& map = *reply->mutable_listeners();
    for (const pb::Record& r : *records) map[r.id()] = listeners_.status(r.id());
    return Status::OK;
}

namespace {

// One open StatusUpdates stream. It holds no thread: the hub wakes it when an update is queued,
// and grpc calls it back when a write is done or the client has gone. One operation is in flight
// at a time (the header first, then one update after another), so updates keep their order.
class StatusWriter final : public grpc::ServerWriteReactor<pb::ConnectionStatusUpdate> {
public:
    StatusWriter(StatusHub& hub, std::string id) : hub_(hub), id_(std::move(id)) {
        // Busy with the header until it is sent: a wake-up from the hub meanwhile only queues.
        busy_ = true;
        subscription_ = hub_.subscribe(id_, [this] { pump(); });
        // The header tells the caller that the stream is registered: from here on no update of this
        // connection is missed.
        StartSendInitialMetadata();
    }

    void OnSendInitialMetadataDone(bool ok) override { done_one(ok); }
    void OnWriteDone(bool ok) override { done_one(ok); }

    void OnCancel() override {
        {
            std::lock_guard lock(mutex_);
            gone_ = true;
        }
        // The client has gone: its queue is let go now, not when the stream is next woken.
        hub_.unsubscribe(id_, subscription_);
        pump();
    }

    void OnDone() override {
        // Once unsubscribed the hub never wakes this stream again, so it can go.
        hub_.unsubscribe(id_, subscription_);
        delete this;
    }

private:
    void done_one(bool ok) {
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
            if (!ok) gone_ = true;
        }
        pump();
    }

    // Starts the next write, or ends the stream when it is over; does nothing while an operation
    // is in flight or when nothing waits.
    void pump() {
        enum class Next { Nothing, Write, Finish } next = Next::Nothing;
        bool cancelled = false;
        {
            std::lock_guard lock(mutex_);
            if (busy_ || finished_) return;
            std::optional<pb::ConnectionStatusUpdate> update;
            if (!gone_) update = subscription_->take();
            if (update) {
                current_ = std::move(*update);
                busy_ = true;
                next = Next::Write;
            } else if (gone_ || subscription_->ended()) {
                finished_ = true;
                cancelled = gone_;
                next = Next::Finish;
            }
        }
        if (next == Next::Write) StartWrite(&current_);
        if (next == Next::Finish) Finish(cancelled ? Status::CANCELLED : Status::OK);
    }

    StatusHub& hub_;
    const std::string id_;
    std::shared_ptr<StatusHub::Subscription> subscription_;
    std::mutex mutex_;
    bool busy_ = false;                   // the header or a write is in flight
    bool gone_ = false;                   // the client has gone or a write failed: nothing more is sent
    bool finished_ = false;               // Finish was called
    pb::ConnectionStatusUpdate current_;  // the update being written
};

// A stream refused before it began.
class RefusedStream final : public grpc::ServerWriteReactor<pb::ConnectionStatusUpdate> {
public:
    explicit RefusedStream(Status status) { Finish(std::move(status)); }
    void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerWriteReactor<pb::ConnectionStatusUpdate>* ListenerService::StatusUpdates(
    grpc::CallbackServerContext*, const pb::StatusUpdatesRequest* request) {
    const std::string& id = request->connection_id();
    halven::Expected<std::optional<pb::Record>, Status> record = store_.find(id);
    if (!record) return new RefusedStream(record.error());
    if (!*record) return new RefusedStream(Status(StatusCode::NOT_FOUND, "no connection with id \"" + id + "\""));
    return new StatusWriter(hub_, id);
}

void start_autostart_listeners(RecordStore& store, ListenerManager& listeners) {
    pb::Selector all;
    all.set_all(true);
    halven::Expected<std::vector<pb::Record>, Status> records = store.list(all);
    if (!records) {
        log_error("cannot start autostart listeners: " + records.error().error_message());
        return;
    }
    for (const pb::Record& r : *records) {
        if (r.conn().has_autostart() && r.conn().autostart()) listeners.start(r);
    }
}

}  // namespace halven::api_process
