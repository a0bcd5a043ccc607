#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "halven_cli.pb.h"

namespace halven_cli {

// The connection records, kept in one JSON file (the JSON form of `Records`) in the config
// folder. Every change is written to a temporary file in the same folder, flushed to disk and
// renamed over the old file before the call that made it returns, so an acknowledged record
// survives the process being killed at any moment.
//
// Two processes may share the folder (a second start of the application launches a second
// process while the first one still runs), so each operation holds an flock on a lock file
// and re-reads the file when another process has replaced it since.
class RecordStore {
 public:
  // Opens (creating when needed) the store in `folder`. A records file that cannot be read as
  // records is never overwritten: the result is then null and `error` says why.
  static std::unique_ptr<RecordStore> open(const std::filesystem::path& folder, std::string& error);

  ~RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // The records that `selector` chooses, in stored order: every record when `all` is set,
  // otherwise those whose id is in `ids` or which carry a tag of `tags`.
  grpc::Status list(const halven::cli::Selector& selector, std::vector<halven::cli::Record>& out);
  grpc::Status find(const std::string& id, std::optional<halven::cli::Record>& out);
  // Stores `record`: a new id when it has none, otherwise replacing (or adding) that id.
  grpc::Status upsert(halven::cli::Record record, halven::cli::Record& stored);
  // Stores every record at once (one write): all of them or, on failure, none.
  grpc::Status upsert_all(std::vector<halven::cli::Record> records);
  grpc::Status remove(const halven::cli::Selector& selector, std::vector<std::string>& removed_ids);
  // Every tag in use, sorted and without repeats.
  grpc::Status tags(std::vector<std::string>& out);

  const std::filesystem::path& file_path() const { return file_; }

 private:
  struct FileKey {
    unsigned long long inode = 0;
    long long size = -1;
    long long mtime_ns = 0;
    bool operator==(const FileKey&) const = default;
  };

  RecordStore(std::filesystem::path folder, int lock_fd);
  grpc::Status refresh();
  grpc::Status save(const std::vector<halven::cli::Record>& records);
  void store_one(halven::cli::Record record, std::vector<halven::cli::Record>& records,
                 halven::cli::Record* stored);

  std::filesystem::path folder_;
  std::filesystem::path file_;
  int lock_fd_;
  std::mutex mutex_;
  std::vector<halven::cli::Record> records_;
  std::optional<FileKey> loaded_;  // which file version records_ holds; nullopt: no file
};

// Whether `selector` chooses `record`.
bool selector_matches(const halven::cli::Selector& selector, const halven::cli::Record& record);

// A random identifier: a version 4 UUID from the system's random source.
std::string new_record_id();

}  // namespace halven_cli
