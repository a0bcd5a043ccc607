#pragma once

#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <grpcpp/support/status.h>

#include "cli/journal.hpp"
#include "halven_cli.pb.h"
#include "platform/base/expected.hpp"

namespace halven::api_process {

// The connection records. They are kept in records.json (the JSON form of `Records`) in the
// config folder, and the changes made since that file was last written in records.journal
// beside it (see cli/journal.hpp). Every change is appended to the journal and flushed to disk
// before the call that made it returns, so an acknowledged record survives the process being
// killed at any moment, and one change costs about the same however many records are stored.
// When the journal passes the size of records.json, all records are written to a temporary
// file, flushed and renamed over records.json, and the journal is dropped (not while a record that
// JSON cannot hold is stored, see measure).
//
// Two processes may share the folder (a second start of the application launches a second
// process while the first one still runs), so each operation holds an flock on a lock file
// and catches up with the files when another process has changed them since.
//
// Since the application reads `List` and `Export` of everything in one reply of at most 4 MiB
// each, no change may make either reply larger, and no record may take more than 64 KiB of List.
// Both sizes are kept as running sums, so the check costs what the change costs.
// One change of the store, as the journal keeps it: records to store, or ids to remove.
struct JournalChange {
    std::vector<halven::cli::Record> put;  // each with an id
    std::vector<std::string> removed;      // ids
};

class RecordStore {
public:
    static constexpr size_t kMaxRecordBytes = 65536;
    static constexpr size_t kMaxListBytes = 4194304;

    // Opens (creating when needed) the store in `folder`. A folder or file that another user
    // owns or may write is refused, and a records file that cannot be read as records is never
    // overwritten: the result then says why.
    static halven::Expected<std::unique_ptr<RecordStore>, std::string> open(const std::filesystem::path& folder);

    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // The records that `selector` chooses, in stored order: every record when `all` is set,
    // otherwise those whose id is in `ids` or which carry a tag of `tags`.
    halven::Expected<std::vector<halven::cli::Record>, grpc::Status> list(const halven::cli::Selector& selector);
    // The record of `id`; nullopt when there is none.
    halven::Expected<std::optional<halven::cli::Record>, grpc::Status> find(const std::string& id);
    // Stores `record`: a new id when it has none, otherwise replacing (or adding) that id. Only
    // the fields the proto knows are stored. The result is the record as stored.
    halven::Expected<halven::cli::Record, grpc::Status> upsert(halven::cli::Record record);
    // Stores every record at once (one write): all of them or, on failure, none.
    grpc::Status upsert_all(std::vector<halven::cli::Record> records);
    // Removes the records that `selector` chooses; the result is their ids.
    halven::Expected<std::vector<std::string>, grpc::Status> remove(const halven::cli::Selector& selector);
    // Every tag in use, sorted and without repeats.
    halven::Expected<std::vector<std::string>, grpc::Status> tags();

    const std::filesystem::path& file_path() const { return file_; }

private:
    struct FileKey {
        unsigned long long inode = 0;
        long long size = -1;
        long long mtime_ns = 0;
        bool operator==(const FileKey&) const = default;
    };

    RecordStore(std::filesystem::path folder, int dir_fd, int lock_fd);
    grpc::Status refresh();
    grpc::Status reload();
    grpc::Status read_journal_tail();
    bool holds_outcome(const std::vector<JournalChange>& changes) const;
    grpc::Status keep_foreign_journal();
    const halven::cli::Record* stored(const std::string& id) const;
    grpc::Status commit(const JournalChange& change, const std::vector<size_t>& exported = {});
    grpc::Status append(const std::string& entry);
    grpc::Status create_journal();
    grpc::Status write_snapshot();
    void apply(const JournalChange& change, const std::vector<size_t>& exported = {});
    size_t measure_export();
    halven::Expected<std::vector<size_t>, grpc::Status> check_sizes(const std::vector<halven::cli::Record>& records,
                                                                    bool numbered);

    std::filesystem::path folder_;
    std::filesystem::path file_;
    std::filesystem::path journal_path_;
    int dir_fd_;
    int lock_fd_;
    std::mutex mutex_;
    // A stored record, with what it adds to the replies of `List` and `Export` of everything.
    struct Stored {
        halven::cli::Record record;
        size_t listed = 0;
        size_t exported = 0;  // 0 until measured, and for a record that JSON cannot hold
        // Measured, and JSON cannot hold it (see measure): it adds nothing to the export.
        bool unwritable = false;
    };
    void measure(Stored& stored);
    // In stored order. A list, so that a record is removed or replaced in place without moving
    // the others: a change costs the same however many records there are.
    std::list<Stored> records_;
    std::unordered_map<std::string, std::list<Stored>::iterator> index_;  // by id
    size_t list_bytes_ = 0;                                               // encoded size of `List` of everything
    // What the records add to the export document of everything; nullopt until measured.
    std::optional<size_t> export_bytes_;
    // How many of them JSON cannot hold, once measured: while there are any, records.json (JSON
    // too) is not rewritten, and the journal keeps every change.
    size_t unwritable_ = 0;

    // What records_ was read from. When `loaded_` is false the next operation reads it all anew.
    bool loaded_ = false;
    std::optional<FileKey> snapshot_key_;  // nullopt: there is no records file
    JournalHeader snapshot_id_;            // size and fingerprint of the records file
    int journal_fd_ = -1;                  // the journal whose entries records_ holds, or -1
    std::optional<FileKey> journal_key_;   // that journal as last seen
    size_t journal_end_ = 0;               // offset past its last whole entry
    // A journal that follows another records file, whose changes that file may not hold: it is
    // moved aside before the next change could replace it.
    std::optional<FileKey> foreign_journal_;
};

// Whether `selector` chooses `record`.
bool selector_matches(const halven::cli::Selector& selector, const halven::cli::Record& record);

// A random identifier: a version 4 UUID in lowercase text ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string new_record_id();

}  // namespace halven::api_process
