#include "cli/record_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_set>

#include <google/protobuf/util/json_util.h>

#include "cli/json_limits.hpp"

namespace halven_cli {
namespace fs = std::filesystem;
using halven::cli::Record;
using halven::cli::Selector;

namespace {

constexpr const char* kFileName = "records.json";
constexpr const char* kLockName = "records.lock";
constexpr const char* kTempPrefix = ".records.json.";

std::string errno_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Holds an flock for one scope; the lock file is shared with other halven-cli processes.
class FlockGuard {
 public:
  FlockGuard(int fd, int op) : fd_(fd) {
    while (::flock(fd_, op) != 0 && errno == EINTR) {
    }
  }
  ~FlockGuard() { ::flock(fd_, LOCK_UN); }
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;

 private:
  int fd_;
};

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, std::string& out) {
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

// Checks what the JSON parser cannot: every record has an id, and no id appears twice.
std::string check_records(const halven::cli::Records& records) {
  std::unordered_set<std::string> seen;
  for (int i = 0; i < records.records_size(); ++i) {
    const Record& r = records.records(i);
    if (!r.has_id() || r.id().empty()) return "record " + std::to_string(i) + " has no id";
    if (!seen.insert(r.id()).second) return "id \"" + r.id() + "\" appears twice";
  }
  return {};
}

}  // namespace

bool selector_matches(const Selector& selector, const Record& record) {
  if (selector.all()) return true;
  if (record.has_id() &&
      std::find(selector.ids().begin(), selector.ids().end(), record.id()) != selector.ids().end()) {
    return true;
  }
  for (const std::string& tag : record.tags()) {
    if (std::find(selector.tags().begin(), selector.tags().end(), tag) != selector.tags().end()) {
      return true;
    }
  }
  return false;
}

std::string new_record_id() {
  std::array<unsigned char, 16> b{};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  while (fd >= 0 && got < b.size()) {
    ssize_t n = ::read(fd, b.data() + got, b.size() - got);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (got != b.size()) {
    // Without a random source no id can be promised unique; stopping is safer than guessing.
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(hex[b[i] >> 4]);
    id.push_back(hex[b[i] & 0x0f]);
  }
  return id;
}

std::unique_ptr<RecordStore> RecordStore::open(const fs::path& folder, std::string& error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    error = "cannot create " + folder.string() + ": " + ec.message();
    return nullptr;
  }
  // Records can hold client keys: only the user may look into the folder.
  if (::chmod(folder.c_str(), 0700) != 0) {
    error = errno_text("cannot restrict " + folder.string(), errno);
    return nullptr;
  }
  fs::path lock_path = folder / kLockName;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    error = errno_text("cannot open " + lock_path.string(), errno);
    return nullptr;
  }
  std::unique_ptr<RecordStore> store(new RecordStore(folder, lock_fd));
  {
    FlockGuard lock(lock_fd, LOCK_EX);
    // Temporary files left by a process that was killed while saving; no one else is saving
    // while this lock is held.
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
      if (e.path().filename().string().rfind(kTempPrefix, 0) == 0) fs::remove(e.path(), ec);
    }
    std::lock_guard guard(store->mutex_);
    grpc::Status st = store->refresh();
    if (!st.ok()) {
      error = st.error_message();
      return nullptr;
    }
  }
  return store;
}

RecordStore::RecordStore(fs::path folder, int lock_fd)
    : folder_(std::move(folder)), file_(folder_ / kFileName), lock_fd_(lock_fd) {}

RecordStore::~RecordStore() { ::close(lock_fd_); }

// Brings records_ up to the file on disk. Called with mutex_ and the flock held.
grpc::Status RecordStore::refresh() {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return grpc::Status(grpc::StatusCode::INTERNAL, errno_text("cannot read " + file_.string(), errno));
    }
    records_.clear();
    loaded_.reset();
    return grpc::Status::OK;
  }
  FileKey key{static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
              static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  if (loaded_ && *loaded_ == key) return grpc::Status::OK;

  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  if (fd < 0 || !read_all(fd, text)) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return grpc::Status(grpc::StatusCode::INTERNAL, errno_text("cannot read " + file_.string(), err));
  }
  ::close(fd);
  halven::cli::Records parsed;
  google::protobuf::util::JsonParseOptions options;
  std::string problem = check_json_depth(text);
  if (problem.empty()) {
    auto status = google::protobuf::util::JsonStringToMessage(text, &parsed, options);
    problem = status.ok() ? check_records(parsed) : std::string(status.message());
  }
  if (!problem.empty()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "the records file " + file_.string() +
                            " is damaged and was left untouched: " + problem);
  }
  records_.assign(parsed.records().begin(), parsed.records().end());
  loaded_ = key;
  return grpc::Status::OK;
}

// Replaces the file with `records` (temporary file, fsync, rename, fsync of the folder) and
// only then takes them as the current state. Called with mutex_ and the exclusive flock held.
grpc::Status RecordStore::save(const std::vector<Record>& records) {
  halven::cli::Records all;
  for (const Record& r : records) *all.add_records() = r;
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.add_whitespace = true;
  auto printed = google::protobuf::util::MessageToJsonString(all, &text, options);
  if (!printed.ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "cannot write records: " + std::string(printed.message()));
  }
  std::string temp = (folder_ / (std::string(kTempPrefix) + "XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return grpc::Status(grpc::StatusCode::INTERNAL, errno_text("cannot save records in " + folder_.string(), errno));
  }
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return grpc::Status(grpc::StatusCode::INTERNAL, errno_text(what, err));
  };
  if (!write_all(fd, text)) return fail("cannot write " + temp);
  if (::fsync(fd) != 0) return fail("cannot flush " + temp);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("cannot stat " + temp);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return grpc::Status(grpc::StatusCode::INTERNAL, errno_text("cannot write " + temp, err));
  }
  if (::rename(temp.c_str(), file_.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return grpc::Status(grpc::StatusCode::INTERNAL, errno_text("cannot replace " + file_.string(), err));
  }
  // The rename itself must reach the disk before the change is acknowledged.
  int dir_fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  records_ = records;
  loaded_ = FileKey{static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                    static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  return grpc::Status::OK;
}

grpc::Status RecordStore::list(const Selector& selector, std::vector<Record>& out) {
  std::lock_guard guard(mutex_);
  FlockGuard lock(lock_fd_, LOCK_SH);
  if (grpc::Status st = refresh(); !st.ok()) return st;
  out.clear();
  for (const Record& r : records_) {
    if (selector_matches(selector, r)) out.push_back(r);
  }
  return grpc::Status::OK;
}

grpc::Status RecordStore::find(const std::string& id, std::optional<Record>& out) {
  std::lock_guard guard(mutex_);
  FlockGuard lock(lock_fd_, LOCK_SH);
  if (grpc::Status st = refresh(); !st.ok()) return st;
  out.reset();
  for (const Record& r : records_) {
    if (r.id() == id) out = r;
  }
  return grpc::Status::OK;
}

void RecordStore::store_one(Record record, std::vector<Record>& records, Record* stored) {
  // An empty id is no id: storing a record under "" would make it unreachable by id.
  if (!record.has_id() || record.id().empty()) record.set_id(new_record_id());
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const Record& r) { return r.id() == record.id(); });
  if (stored) *stored = record;
  if (it != records.end()) {
    *it = std::move(record);
  } else {
    records.push_back(std::move(record));
  }
}

grpc::Status RecordStore::upsert(Record record, Record& stored) {
  std::lock_guard guard(mutex_);
  FlockGuard lock(lock_fd_, LOCK_EX);
  if (grpc::Status st = refresh(); !st.ok()) return st;
  std::vector<Record> next = records_;
  store_one(std::move(record), next, &stored);
  return save(next);
}

grpc::Status RecordStore::upsert_all(std::vector<Record> records) {
  std::lock_guard guard(mutex_);
  FlockGuard lock(lock_fd_, LOCK_EX);
  if (grpc::Status st = refresh(); !st.ok()) return st;
  std::vector<Record> next = records_;
  for (Record& r : records) store_one(std::move(r), next, nullptr);
  return save(next);
}

grpc::Status RecordStore::remove(const Selector& selector, std::vector<std::string>& removed_ids) {
  std::lock_guard guard(mutex_);
  FlockGuard lock(lock_fd_, LOCK_EX);
  if (grpc::Status st = refresh(); !st.ok()) return st;
  removed_ids.clear();
  std::vector<Record> next;
  for (const Record& r : records_) {
    if (selector_matches(selector, r)) {
      removed_ids.push_back(r.id());
    } else {
      next.push_back(r);
    }
  }
  if (removed_ids.empty()) return grpc::Status::OK;
  return save(next);
}

grpc::Status RecordStore::tags(std::vector<std::string>& out) {
  std::lock_guard guard(mutex_);
  FlockGuard lock(lock_fd_, LOCK_SH);
  if (grpc::Status st = refresh(); !st.ok()) return st;
  std::set<std::string> all;
  for (const Record& r : records_) all.insert(r.tags().begin(), r.tags().end());
  out.assign(all.begin(), all.end());
  return grpc::Status::OK;
}

}  // namespace halven_cli
