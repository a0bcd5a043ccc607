// Feeds arbitrary bytes to the journal reader and the nesting scan: no crash, every entry read
// lies within the data and is written back to exactly the bytes it was read from, `end` is where
// the last whole entry ends, and what follows it is nothing exactly when `end` is the end.
//
// The same bytes, read as a Record the way gRPC reads an Upsert, go through a store: Upsert,
// the measure of a record's share of the export, and Export. Nothing aborts; a record is refused
// only with INVALID_ARGUMENT, and only when it is too large or JSON cannot write it; the measure
// of what JSON can write is the size of its export. The record is also planted in a journal, as
// an earlier build could have written it, for a store to start on: it is listed, other changes
// go on, an Export that holds it fails only when JSON cannot write it, and Delete removes it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <google/protobuf/stubs/logging.h>

#include "cli/export_document.hpp"
#include "cli/journal.hpp"
#include "cli/json_limits.hpp"
#include "cli/record_store.hpp"

namespace {
namespace fs = std::filesystem;
using halven::api_process::RecordStore;
using halven::cli::Record;

void require(bool condition) {
    if (!condition) std::abort();
}

void check_entries(std::string_view data, size_t offset) {
    using halven::api_process::JournalRest;
    halven::api_process::JournalEntries entries = halven::api_process::decode_journal_entries(data, offset, "PR");
    size_t at = offset;
    for (const halven::api_process::JournalEntry& e : entries.entries) {
        std::string again = halven::api_process::encode_journal_entry(e.kind, e.payload);
        require(e.offset == at);
        require(at + again.size() <= data.size());
        require(data.substr(at, again.size()) == again);
        at += again.size();
    }
    require(entries.end == at);
    require((entries.rest == JournalRest::Nothing) == (entries.end >= data.size()));
    // What follows the last whole entry reads as no entry at all, and as the same kind of rest.
    if (entries.end < data.size()) {
        halven::api_process::JournalEntries rest =
            halven::api_process::decode_journal_entries(data.substr(entries.end), 0, "PR");
        require(rest.entries.empty());
        require(rest.rest == entries.rest);
    }
}

// A folder of this run for the stores, in memory where there is such a place (every change is
// flushed to disk), removed when the run ends.
const fs::path& scratch() {
    static const fs::path folder = [] {
        std::error_code ec;
        std::string base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                               ? std::string("/dev/shm")
                               : fs::temp_directory_path().string();
        std::string name = base + "/halven-fuzz-store.XXXXXX";
        require(::mkdtemp(name.data()) != nullptr);
        return fs::path(name);
    }();
    // Registered once the folder is made, so that it runs before the folder's path is destroyed.
    static const bool removed_at_exit = std::atexit([] {
                                            std::error_code ignored;
                                            fs::remove_all(scratch(), ignored);
                                        }) == 0;
    (void)removed_at_exit;
    return folder;
}

halven::cli::Selector by_id(const std::string& id) {
    halven::cli::Selector s;
    s.add_ids(id);
    return s;
}

halven::cli::Selector everything() {
    halven::cli::Selector s;
    s.set_all(true);
    return s;
}

// What the store writes for `record`, and what it measures of it, agree.
void check_measure(const Record& record) {
    halven::Expected<size_t, std::string> size = halven::api_process::exported_size(record);
    halven::Expected<std::string, std::string> document = halven::api_process::write_export_document({record}, false);
    require(size.has_value() == document.has_value());
    require(halven::api_process::write_export_document({record}, true).has_value() == size.has_value());
    if (size) {
        require(document->size() == halven::api_process::export_document_size(1, *size));
    } else {
        require(document.error().find("record \"" + record.id() + "\" cannot be exported") == 0);
    }
}

// An Upsert of `record` into a store that lives as long as the run; it is deleted again, so
// that the store stays small.
void upsert(const Record& record) {
    static std::unique_ptr<RecordStore> store = [] {
        auto opened = RecordStore::open(scratch() / "store");
        require(opened.has_value());
        return std::move(opened).value();
    }();
    halven::Expected<Record, grpc::Status> stored = store->upsert(record);
    if (!stored) {
        require(stored.error().error_code() == grpc::StatusCode::INVALID_ARGUMENT);
        // As the store measures it: known fields only, and an id (a new one is 36 characters).
        Record known = record;
        known.DiscardUnknownFields();
        if (known.id().empty()) known.set_id(std::string(36, '0'));
        require(!halven::api_process::exported_size(known) || known.ByteSizeLong() > RecordStore::kMaxRecordBytes);
        return;
    }
    check_measure(*stored);
    auto listed = store->list(by_id(stored->id()));
    require(listed && listed->size() == 1);
    require(halven::api_process::write_export_document(*listed, false).has_value());
    auto removed = store->remove(by_id(stored->id()));
    require(removed && removed->size() == 1);
}

// A store that starts on a journal holding `record`, as an earlier build could have left it.
void start_on(Record record) {
    if (record.id().empty()) record.set_id("planted");
    fs::path folder = scratch() / "planted";
    std::error_code ec;
    fs::remove_all(folder, ec);
    require(fs::create_directory(folder, ec));
    std::string snapshot = "{\"records\":[]}";
    halven::cli::Records planted;
    *planted.add_records() = record;
    std::string journal =
        halven::api_process::encode_journal_header({snapshot.size(), halven::api_process::fingerprint(snapshot)}) +
        halven::api_process::encode_journal_entry('P', planted.SerializeAsString());
    for (auto [name, text] : {std::pair{"records.json", &snapshot}, std::pair{"records.journal", &journal}}) {
        int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        require(fd >= 0 && ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size()));
        ::close(fd);
    }
    auto opened = RecordStore::open(folder);
    require(opened.has_value());
    RecordStore& store = **opened;
    auto listed = store.list(everything());
    require(listed && listed->size() == 1 && (*listed)[0].id() == record.id());
    Record other;
    other.mutable_conn()->set_name("other");
    require(store.upsert(other).has_value());
    listed = store.list(everything());
    require(listed && listed->size() == 2);
    halven::Expected<std::string, std::string> exported = halven::api_process::write_export_document(*listed, false);
    require(exported.has_value() == halven::api_process::exported_size((*listed)[0]).has_value());
    auto removed = store.remove(by_id(record.id()));
    require(removed && removed->size() == 1);
    listed = store.list(everything());
    require(listed && listed->size() == 1 && halven::api_process::write_export_document(*listed, false));
}

}  // namespace

// Protobuf logs every input it refuses to parse, which would bury what the fuzzer reports.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::string_view data(reinterpret_cast<const char*>(bytes), size);
    if (auto header = halven::api_process::decode_journal_header(data)) {
        require(halven::api_process::encode_journal_header(*header) ==
                data.substr(0, halven::api_process::kJournalHeaderSize));
        check_entries(data, halven::api_process::kJournalHeaderSize);
    }
    check_entries(data, 0);
    auto depth = halven::api_process::check_json_depth(data);
    require(depth || depth.error().find('\n') == std::string::npos);

    Record record;
    if (record.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
        check_measure(record);
        upsert(record);
        start_on(record);
    }
    return 0;
}
