#include "cli/record_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_set>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <uuid/uuid.h>

#include "cli/export_document.hpp"
#include "cli/json_limits.hpp"
#include "cli/log.hpp"
#include "cli/trusted_files.hpp"

namespace halven::api_process {
namespace fs = std::filesystem;
using halven::cli::Record;
using halven::cli::Selector;

namespace {

constexpr const char* kFileName = "records.json";
constexpr const char* kJournalName = "records.journal";
constexpr const char* kLockName = "records.lock";
constexpr const char* kTempPrefix = ".records.json.";
// Below this size the journal is left to grow even past a small records file, so that a small
// store is not rewritten on every change.
constexpr size_t kCompactFloor = 64 * 1024;

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

grpc::Status internal_error(const std::string& what, int err) {
    return grpc::Status(grpc::StatusCode::INTERNAL, errno_text(what, err));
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

bool write_all_at(int fd, const std::string& data, size_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

template <class Key>
Key key_from(const struct stat& st) {
    return Key{static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
               static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

template <class T>
using Result = halven::Expected<T, grpc::Status>;

// A file of the folder, not following a symbolic link: nullopt when there is none.
template <class Key>
Result<std::optional<Key>> stat_key(int dir_fd, const char* name, const fs::path& path) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional<Key>(key_from<Key>(st));
    if (errno == ENOENT) return std::optional<Key>();
    return halven::Unexpected(internal_error("cannot read " + path.string(), errno));
}

// Opens a file of the folder when it is there (-1 when not) and checks that it may be trusted.
Result<int> open_store_file(int dir_fd, const char* name, const fs::path& path, int flags) {
    halven::Expected<int, std::string> fd = open_trusted(dir_fd, name, path, flags, FileKind::File);
    if (!fd) return halven::Unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(fd).error()));
    return *fd;
}

template <class Key>
struct FileContent {
    std::string text;
    Key key;
};

// The whole of a trusted file of the folder: nullopt when there is no such file.
template <class Key>
Result<std::optional<FileContent<Key>>> read_trusted(int dir_fd, const char* name, const fs::path& path) {
    HALVEN_TRY(fd, open_store_file(dir_fd, name, path, O_RDONLY));
    if (fd < 0) return std::optional<FileContent<Key>>();
    std::string text;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && read_all(fd, text);
    int err = errno;
    ::close(fd);
    if (!ok) return halven::Unexpected(internal_error("cannot read " + path.string(), err));
    return std::optional<FileContent<Key>>(FileContent<Key>{std::move(text), key_from<Key>(st)});
}

// A new file of mode 0600 in the folder, under a name that start-up clears away.
int create_temp(int dir_fd, std::string& name) {
    for (;;) {
        name = kTempPrefix + new_record_id().substr(24);
        int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}

// Gives up a temporary file of the folder that could not be completed: closes it (unless `fd` is
// -1, closed already) and removes it. The failure is `what`, with the errno it left.
grpc::Status discard_temp(int dir_fd, int fd, const std::string& name, const std::string& what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, name.c_str(), 0);
    return internal_error(what, err);
}

// Drops the fields of `record` that the proto does not know, at any depth. Unknown fields nest
// without limit (groups inside groups), while every reader of the store, the application's
// decoder among them, gives up past 100 levels: kept, they would make an acknowledged record
// unreadable in List and in the journal. records.json, being JSON, never held them anyway.
void keep_known_fields(Record& record) { record.DiscardUnknownFields(); }

// A journal entry's body: 'P' and a serialized `Records` to store, or 'R' and a serialized
// `Selector` whose `ids` are removed.
constexpr char kPut = 'P';
constexpr char kRemove = 'R';

std::string encode_change(const JournalChange& change) {
    if (!change.put.empty()) {
        halven::cli::Records records;
        for (const Record& r : change.put) *records.add_records() = r;
        return encode_journal_entry(kPut, records.SerializeAsString());
    }
    Selector removed;
    for (const std::string& id : change.removed) removed.add_ids(id);
    return encode_journal_entry(kRemove, removed.SerializeAsString());
}

// The change that `entry` holds, or why it does not read as one. An entry whose fingerprint
// matched but that does not read is damage, not an interrupted write.
halven::Expected<JournalChange, std::string> decode_change(const JournalEntry& entry) {
    const int size = static_cast<int>(entry.payload.size());
    JournalChange change;
    if (entry.kind == kPut) {
        halven::cli::Records records;
        if (!records.ParseFromArray(entry.payload.data(), size)) {
            return halven::Unexpected(std::string("an entry's records cannot be read"));
        }
        for (const Record& r : records.records()) {
            if (!r.has_id() || r.id().empty())
                return halven::Unexpected(std::string("an entry stores a record without id"));
        }
        change.put.assign(records.records().begin(), records.records().end());
        // A journal of an earlier build may hold unknown fields still.
        for (Record& r : change.put) keep_known_fields(r);
        return change;
    }
    if (entry.kind == kRemove) {
        Selector removed;
        if (!removed.ParseFromArray(entry.payload.data(), size)) {
            return halven::Unexpected(std::string("an entry's removed ids cannot be read"));
        }
        change.removed.assign(removed.ids().begin(), removed.ids().end());
        return change;
    }
    return halven::Unexpected(std::string("an entry is of an unknown kind"));
}

constexpr char kKindList[] = {kPut, kRemove};
constexpr std::string_view kKinds(kKindList, sizeof kKindList);

// Where a journal cannot be read, and why.
struct JournalDamage {
    size_t offset;
    std::string why;
};

// The changes read from a journal's entries, and how many bytes after them a crash cut short.
struct JournalRead {
    std::vector<JournalChange> changes;
    size_t end = 0;   // offset past the last whole entry
    size_t torn = 0;  // bytes of a torn last entry after it
};

// The changes of the entries of `data` from `offset` on, or where and why the journal is damaged.
halven::Expected<JournalRead, JournalDamage> read_changes(std::string_view data, size_t offset) {
    JournalEntries entries = decode_journal_entries(data, offset, kKinds);
    if (entries.rest == JournalRest::Damaged) {
        return halven::Unexpected(
            JournalDamage{entries.end,
                          "the entry there does not read, and a crash cannot have left what follows it (a "
                          "whole entry, or more entries framed to the end of the file)"});
    }
    JournalRead read;
    for (const JournalEntry& e : entries.entries) {
        halven::Expected<JournalChange, std::string> change = decode_change(e);
        if (!change) return halven::Unexpected(JournalDamage{e.offset, std::move(change).error()});
        read.changes.push_back(std::move(change).value());
    }
    read.end = entries.end;
    read.torn = entries.rest == JournalRest::Torn ? data.size() - entries.end : 0;
    return read;
}

grpc::Status journal_damaged(const fs::path& journal, const JournalDamage& damage) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "the journal " + journal.string() + " is damaged at byte " + std::to_string(damage.offset) +
                            " and was left untouched: " + damage.why);
}

// No whole entry follows them, so they cannot be told from damage of the last change.
void log_torn_entry(const fs::path& journal, size_t bytes) {
    log_warning("the last " + std::to_string(bytes) + " bytes of " + journal.string() +
                " do not hold a whole change and are dropped: they are what a crash or a power cut left of a "
                "change that was never acknowledged, or an acknowledged change whose bytes were damaged, "
                "which is lost");
}

// What `record` adds to the encoded `Records` of `List`: its field tag, length and body.
size_t listed_size(const Record& record) {
    size_t bytes = record.ByteSizeLong();
    return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(bytes) + bytes;
}

// Checks what the JSON parser cannot: every record has an id, and no id appears twice.
halven::Expected<void, std::string> check_records(const halven::cli::Records& records) {
    std::unordered_set<std::string> seen;
    for (int i = 0; i < records.records_size(); ++i) {
        const Record& r = records.records(i);
        if (!r.has_id() || r.id().empty()) return halven::Unexpected("record " + std::to_string(i) + " has no id");
        if (!seen.insert(r.id()).second) return halven::Unexpected("id \"" + r.id() + "\" appears twice");
    }
    return {};
}

// The records of a records file, or what is wrong with it.
halven::Expected<halven::cli::Records, std::string> parse_records(const std::string& text) {
    HALVEN_CHECK(check_json_depth(text));
    halven::cli::Records parsed;
    google::protobuf::util::JsonParseOptions options;
    if (auto status = google::protobuf::util::JsonStringToMessage(text, &parsed, options); !status.ok())
        return halven::Unexpected(std::string(status.message()));
    HALVEN_CHECK(check_records(parsed));
    return parsed;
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
    uuid_t uuid;
    uuid_generate_random(uuid);
    std::array<char, 37> text{};  // 36 characters and the terminating NUL
    uuid_unparse_lower(uuid, text.data());
    return std::string(text.data(), 36);
}

halven::Expected<std::unique_ptr<RecordStore>, std::string> RecordStore::open(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return halven::Unexpected("cannot create " + folder.parent_path().string() + ": " + ec.message());
    // A folder made here is private from the start; one that was there already is checked.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return halven::Unexpected(errno_text("cannot create " + folder.string(), errno));
    }
    HALVEN_TRY(dir_fd, open_trusted(AT_FDCWD, folder.c_str(), folder, O_RDONLY, FileKind::Folder));
    if (dir_fd < 0) return halven::Unexpected(errno_text("cannot open " + folder.string(), ENOENT));
    // Records can hold client keys: only the user may look into the folder.
    if (::fchmod(dir_fd, 0700) != 0) {
        std::string why = errno_text("cannot restrict " + folder.string(), errno);
        ::close(dir_fd);
        return halven::Unexpected(std::move(why));
    }
    halven::Expected<int, std::string> lock_fd =
        open_trusted(dir_fd, kLockName, folder / kLockName, O_RDWR | O_CREAT, FileKind::File);
    if (!lock_fd) {
        ::close(dir_fd);
        return halven::Unexpected(std::move(lock_fd).error());
    }
    std::unique_ptr<RecordStore> store(new RecordStore(folder, dir_fd, *lock_fd));
    {
        FlockGuard lock(*lock_fd, LOCK_EX);
        // Temporary files left by a process that was killed while saving; no one else is saving
        // while this lock is held.
        if (DIR* dir = ::fdopendir(::dup(dir_fd))) {
            std::vector<std::string> left;
            while (dirent* e = ::readdir(dir)) {
                if (std::string_view(e->d_name).rfind(kTempPrefix, 0) == 0) left.emplace_back(e->d_name);
            }
            ::closedir(dir);
            for (const std::string& name : left) ::unlinkat(dir_fd, name.c_str(), 0);
        }
        std::lock_guard guard(store->mutex_);
        grpc::Status st = store->refresh();
        if (st.ok()) st = store->keep_foreign_journal();
        if (!st.ok()) return halven::Unexpected(st.error_message());
    }
    return store;
}

RecordStore::RecordStore(fs::path folder, int dir_fd, int lock_fd)
    : folder_(std::move(folder)),
      file_(folder_ / kFileName),
      journal_path_(folder_ / kJournalName),
      dir_fd_(dir_fd),
      lock_fd_(lock_fd) {}

RecordStore::~RecordStore() {
    if (journal_fd_ >= 0) ::close(journal_fd_);
    ::close(lock_fd_);
    ::close(dir_fd_);
}

// Brings records_ up to the files on disk: reads only what another process appended to the
// journal since, and everything anew when the records file or the journal was replaced.
// Called with mutex_ and the flock held.
grpc::Status RecordStore::refresh() {
    if (!loaded_) return reload();
    Result<std::optional<FileKey>> snapshot = stat_key<FileKey>(dir_fd_, kFileName, file_);
    if (!snapshot) return snapshot.error();
    if (*snapshot != snapshot_key_) return reload();
    Result<std::optional<FileKey>> found = stat_key<FileKey>(dir_fd_, kJournalName, journal_path_);
    if (!found) return found.error();
    const std::optional<FileKey>& journal = *found;
    if (journal == journal_key_) return grpc::Status::OK;
    if (journal && journal_key_ && journal_fd_ >= 0 && journal->inode == journal_key_->inode &&
        journal->size >= journal_key_->size) {
        return read_journal_tail();
    }
    return reload();
}

// Reads records.json and then the changes of the journal that belongs to it. Called with
// mutex_ and the flock held.
grpc::Status RecordStore::reload() {
    loaded_ = false;
    if (journal_fd_ >= 0) ::close(journal_fd_);
    journal_fd_ = -1;
    journal_key_.reset();
    journal_end_ = 0;
    records_.clear();
    index_.clear();
    list_bytes_ = 0;
    export_bytes_.reset();
    unwritable_ = 0;
    snapshot_key_.reset();
    snapshot_id_ = {};
    foreign_journal_.reset();

    Result<std::optional<FileContent<FileKey>>> snapshot = read_trusted<FileKey>(dir_fd_, kFileName, file_);
    if (!snapshot) return snapshot.error();
    if (*snapshot) {
        const auto& [text, key] = **snapshot;
        halven::Expected<halven::cli::Records, std::string> parsed = parse_records(text);
        if (!parsed) {
            return grpc::Status(
                grpc::StatusCode::FAILED_PRECONDITION,
                "the records file " + file_.string() + " is damaged and was left untouched: " + parsed.error());
        }
        JournalChange all;
        all.put.assign(std::make_move_iterator(parsed->mutable_records()->begin()),
                       std::make_move_iterator(parsed->mutable_records()->end()));
        apply(all);
        snapshot_key_ = key;
        snapshot_id_ = {text.size(), fingerprint(text)};
    }

    Result<int> opened = open_store_file(dir_fd_, kJournalName, journal_path_, O_RDWR);
    if (!opened) return opened.error();
    if (int fd = *opened; fd >= 0) {
        std::string journal;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !read_all(fd, journal)) {
            int err = errno;
            ::close(fd);
            return internal_error("cannot read " + journal_path_.string(), err);
        }
        auto damaged = [&](const JournalDamage& damage) {
            ::close(fd);
            return journal_damaged(journal_path_, damage);
        };
        std::optional<JournalHeader> header = decode_journal_header(journal);
        if (!header) return damaged({0, "it does not begin with a journal header"});
        journal_key_ = key_from<FileKey>(st);
        if (!snapshot_key_ || header->snapshot_size != snapshot_id_.snapshot_size ||
            header->snapshot_fingerprint != snapshot_id_.snapshot_fingerprint) {
            ::close(fd);
            // A crash between writing records.json and removing the journal leaves a journal
            // whose changes the file holds already: the next change replaces it. Anything else
            // (records.json edited or removed by hand, a changed header) leaves changes that the
            // file may not hold; applied to a file they did not follow they could be wrong, and
            // dropped they would be lost, so the journal is kept aside for the user to look at.
            halven::Expected<JournalRead, JournalDamage> read = read_changes(journal, kJournalHeaderSize);
            if (read && holds_outcome(read->changes)) {
                log_info("the journal " + journal_path_.string() + " was left by a rewrite of " + file_.string() +
                         " that already holds its changes; the next change replaces it");
            } else {
                foreign_journal_ = journal_key_;
            }
        } else {
            halven::Expected<JournalRead, JournalDamage> read = read_changes(journal, kJournalHeaderSize);
            if (!read) return damaged(read.error());
            for (const JournalChange& change : read->changes) apply(change);
            journal_fd_ = fd;
            journal_end_ = read->end;
            if (read->torn > 0) log_torn_entry(journal_path_, read->torn);
        }
    }
    loaded_ = true;
    return grpc::Status::OK;
}

// Whether records_ already is what `changes` make of it: each record they store is there as they
// store it, and each they remove is gone.
bool RecordStore::holds_outcome(const std::vector<JournalChange>& changes) const {
    std::unordered_map<std::string_view, const Record*> outcome;  // nullptr: removed
    for (const JournalChange& change : changes) {
        for (const Record& r : change.put) outcome[r.id()] = &r;
        for (const std::string& id : change.removed) outcome[id] = nullptr;
    }
    for (const auto& [id, wanted] : outcome) {
        const Record* held = stored(std::string(id));
        if (!wanted ? held != nullptr : !held || !google::protobuf::util::MessageDifferencer::Equals(*held, *wanted))
            return false;
    }
    return true;
}

// Moves a journal that follows another records.json out of the way, under a name of its own, so
// that no change overwrites it. Called with mutex_ and the exclusive flock held.
grpc::Status RecordStore::keep_foreign_journal() {
    if (!foreign_journal_) return grpc::Status::OK;
    Result<std::optional<FileKey>> now = stat_key<FileKey>(dir_fd_, kJournalName, journal_path_);
    if (!now) return now.error();
    if (!*now || (*now)->inode != foreign_journal_->inode) {
        // Gone, or replaced meanwhile by a process that read it as well.
        foreign_journal_.reset();
        return grpc::Status::OK;
    }
    for (int n = 1; n <= 1000; ++n) {
        std::string name = std::string(kJournalName) + ".ignored" + (n > 1 ? "." + std::to_string(n) : "");
        fs::path kept = folder_ / name;
        // A link, not a rename, so that an earlier kept journal is never replaced.
        if (::linkat(dir_fd_, kJournalName, dir_fd_, name.c_str(), 0) != 0) {
            int err = errno;
            if (err == EEXIST) continue;
            return internal_error("cannot keep " + journal_path_.string() + " as " + kept.string(), err);
        }
        if (::unlinkat(dir_fd_, kJournalName, 0) != 0) {
            int err = errno;
            return internal_error("cannot move " + journal_path_.string() + " to " + kept.string(), err);
        }
        ::fsync(dir_fd_);
        log_warning("the journal " + journal_path_.string() + " follows another version of " + file_.string() +
                    " than the one there (was it changed or removed by hand?), so its changes are not applied; "
                    "it is kept as " +
                    kept.string());
        foreign_journal_.reset();
        journal_key_.reset();
        return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "cannot keep " + journal_path_.string() + " aside: " + folder_.string() +
                            " holds 1000 ignored journals already; remove those no longer wanted");
}

// Reads the entries another process appended to the journal. Called with mutex_ and the flock held.
grpc::Status RecordStore::read_journal_tail() {
    std::string tail;
    struct stat st {};
    if (::fstat(journal_fd_, &st) != 0 || !read_all(journal_fd_, tail, journal_end_)) {
        return internal_error("cannot read " + journal_path_.string(), errno);
    }
    halven::Expected<JournalRead, JournalDamage> read = read_changes(tail, 0);
    if (!read) {
        loaded_ = false;
        return journal_damaged(journal_path_, {journal_end_ + read.error().offset, read.error().why});
    }
    for (const JournalChange& change : read->changes) apply(change);
    journal_end_ += read->end;
    journal_key_ = key_from<FileKey>(st);
    // Another process was killed while it wrote; its next change, or ours, takes that place.
    if (read->torn > 0) log_torn_entry(journal_path_, read->torn);
    return grpc::Status::OK;
}

// Takes `change` into records_ (no file is touched). `exported` holds the export sizes of the
// records it stores when they are known already; otherwise they are measured only once the
// export of everything has been (see measure_export).
void RecordStore::apply(const JournalChange& change, const std::vector<size_t>& exported) {
    for (size_t i = 0; i < change.put.size(); ++i) {
        const Record& r = change.put[i];
        Stored entry{r, listed_size(r)};
        if (i < exported.size()) {
            entry.exported = exported[i];
        } else if (export_bytes_) {
            measure(entry);
        }
        list_bytes_ += entry.listed;
        if (export_bytes_) {
            *export_bytes_ += entry.exported;
            unwritable_ += entry.unwritable;
        }
        if (auto it = index_.find(r.id()); it != index_.end()) {
            list_bytes_ -= it->second->listed;
            if (export_bytes_) {
                *export_bytes_ -= it->second->exported;
                unwritable_ -= it->second->unwritable;
            }
            *it->second = std::move(entry);
        } else {
            index_.emplace(r.id(), records_.insert(records_.end(), std::move(entry)));
        }
    }
    for (const std::string& id : change.removed) {
        auto it = index_.find(id);
        if (it == index_.end()) continue;
        list_bytes_ -= it->second->listed;
        if (export_bytes_) {
            *export_bytes_ -= it->second->exported;
            unwritable_ -= it->second->unwritable;
        }
        records_.erase(it->second);
        index_.erase(it);
    }
}

// Measures what a stored record adds to the export of everything. A record that JSON cannot hold
// is refused before it is stored, but an earlier build, or a records.json edited by hand (whose
// reader takes a date such as "9999-12-31T23:59:59-00:01"), can have left one: it stays, listed,
// until it is changed or deleted.
void RecordStore::measure(Stored& stored) {
    halven::Expected<size_t, std::string> size = exported_size(stored.record);
    stored.exported = size ? *size : 0;
    stored.unwritable = !size;
    if (!size) {
        log_warning("the record " + quoted_id(stored.record.id()) + " cannot be written as JSON: its " + size.error() +
                    "; until it is changed or deleted, an export that holds it is refused, and " + file_.string() +
                    " is not rewritten (the changes stay in " + journal_path_.string() + ")");
    }
}

// Measures what each record adds to the export of everything, once after each reading of the
// files, so that a change then only measures the records it stores. Reading the store alone (a
// start, List) never needs it.
size_t RecordStore::measure_export() {
    if (!export_bytes_) {
        size_t total = 0;
        unwritable_ = 0;
        for (Stored& s : records_) {
            if (s.exported == 0) measure(s);
            total += s.exported;
            unwritable_ += s.unwritable;
        }
        export_bytes_ = total;
    }
    return *export_bytes_;
}

namespace {

// The reply message of Export: `ConfigData` with the document in its field 1.
size_t export_reply_size(size_t count, size_t records_bytes) {
    size_t document = export_document_size(count, records_bytes);
    return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(document) + document;
}

}  // namespace

// Refuses records that would not fit into one reply of the application, in List or in Export of
// everything: `records` are to be stored in this order, each with its id. The result is what each
// of them adds to the export.
halven::Expected<std::vector<size_t>, grpc::Status> RecordStore::check_sizes(const std::vector<Record>& records,
                                                                             bool numbered) {
    struct Sizes {
        long long listed;
        long long exported;
    };
    Sizes total{static_cast<long long>(list_bytes_), static_cast<long long>(measure_export())};
    long long count = static_cast<long long>(records_.size());
    std::unordered_map<std::string, Sizes> counted;  // id -> its sizes in `total` from this batch
    std::vector<size_t> exported;
    exported.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        size_t bytes = r.ByteSizeLong();
        if (bytes > kMaxRecordBytes) {
            return halven::Unexpected(
                grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                             (numbered ? "record " + std::to_string(i) + " is " : std::string("the record is ")) +
                                 std::to_string(bytes) + " bytes encoded; a record may take at most " +
                                 std::to_string(kMaxRecordBytes) + " bytes"));
        }
        // Stored, a record that JSON cannot hold could not be exported nor written to records.json.
        halven::Expected<size_t, std::string> export_size = exported_size(r);
        if (!export_size) {
            return halven::Unexpected(
                grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                             (numbered ? "record " + std::to_string(i) + "'s " : std::string("the record's ")) +
                                 export_size.error()));
        }
        Sizes sizes{static_cast<long long>(listed_size(r)), static_cast<long long>(*export_size)};
        exported.push_back(*export_size);
        Sizes replaced{0, 0};
        if (auto c = counted.find(r.id()); c != counted.end()) {
            replaced = c->second;
            c->second = sizes;
        } else {
            if (auto it = index_.find(r.id()); it != index_.end()) {
                replaced = {static_cast<long long>(it->second->listed), static_cast<long long>(it->second->exported)};
            } else {
                ++count;
            }
            counted.emplace(r.id(), sizes);
        }
        total.listed += sizes.listed - replaced.listed;
        total.exported += sizes.exported - replaced.exported;
    }
    // A store that is past a limit already (written by hand, or before there was one) may still
    // shrink.
    auto refuse = [&](const std::string& what, long long bytes, const std::string& harm) {
        return halven::Unexpected(grpc::Status(
            grpc::StatusCode::INVALID_ARGUMENT,
            std::string(records.size() == 1 ? "storing the record" : "storing these records") + " would make the " +
                what + " of all records " + std::to_string(bytes) + " bytes, which the application cannot " + harm +
                "; it may take at most " + std::to_string(kMaxListBytes) + " bytes"));
    };
    if (total.listed > static_cast<long long>(kMaxListBytes) && total.listed > static_cast<long long>(list_bytes_))
        return refuse("list", total.listed, "load");
    long long reply =
        static_cast<long long>(export_reply_size(static_cast<size_t>(count), static_cast<size_t>(total.exported)));
    long long reply_now = static_cast<long long>(export_reply_size(records_.size(), *export_bytes_));
    if (reply > static_cast<long long>(kMaxListBytes) && reply > reply_now)
        return refuse("export", reply, "read in one reply, nor import back");
    return exported;
}

// Makes `change` durable, then takes it into records_. Called with mutex_ and the exclusive
// flock held, after refresh().
grpc::Status RecordStore::commit(const JournalChange& change, const std::vector<size_t>& exported) {
    if (grpc::Status st = keep_foreign_journal(); !st.ok()) return st;
    if (!snapshot_key_) {
        // The first change of a new store writes the records file the journal will belong to.
        apply(change, exported);
        grpc::Status st = write_snapshot();
        if (!st.ok()) loaded_ = false;  // records_ is ahead of the disk: read it anew next time
        return st;
    }
    if (journal_fd_ < 0) {
        if (grpc::Status st = create_journal(); !st.ok()) return st;
    }
    if (grpc::Status st = append(encode_change(change)); !st.ok()) return st;
    apply(change, exported);
    if (journal_end_ > std::max<size_t>(snapshot_id_.snapshot_size, kCompactFloor)) {
        // The change is already safe in the journal: a failed rewrite only postpones it. Nor can
        // records.json hold a record that JSON cannot (see measure): while one is stored, the
        // journal keeps it and every change.
        measure_export();
        if (unwritable_ > 0) return grpc::Status::OK;
        if (grpc::Status st = write_snapshot(); !st.ok()) {
            log_error("cannot rewrite " + file_.string() + ", the changes stay in the journal: " + st.error_message());
        }
    }
    return grpc::Status::OK;
}

// Starts an empty journal for the current records file, replacing any journal left over: a
// temporary file, flushed and renamed into place, so a journal is never seen half made.
grpc::Status RecordStore::create_journal() {
    std::string temp;
    int fd = create_temp(dir_fd_, temp);
    if (fd < 0) return internal_error("cannot create a journal in " + folder_.string(), errno);
    auto fail = [&](const std::string& what) { return discard_temp(dir_fd_, fd, temp, what); };
    std::string header = encode_journal_header(snapshot_id_);
    if (!write_all_at(fd, header, 0)) return fail("cannot write " + journal_path_.string());
    if (::fsync(fd) != 0) return fail("cannot flush " + journal_path_.string());
    if (::renameat(dir_fd_, temp.c_str(), dir_fd_, kJournalName) != 0)
        return fail("cannot replace " + journal_path_.string());
    if (::fsync(dir_fd_) != 0) return fail("cannot flush " + folder_.string());
    struct stat st {};
    ::fstat(fd, &st);
    journal_fd_ = fd;
    journal_end_ = header.size();
    journal_key_ = key_from<FileKey>(st);
    return grpc::Status::OK;
}

// Appends one entry to the journal and flushes it to disk.
grpc::Status RecordStore::append(const std::string& entry) {
    struct stat st {};
    if (::fstat(journal_fd_, &st) != 0) return internal_error("cannot read " + journal_path_.string(), errno);
    // What lies past the last whole entry is torn (see cli/journal.hpp); the new entry takes its
    // place. The cut is made durable first: were it to reach the disk only with the new entry, a
    // power cut could leave part of the new entry over the start of the torn one and the torn
    // one's rest after it.
    if (static_cast<unsigned long long>(st.st_size) > journal_end_ &&
        (::ftruncate(journal_fd_, static_cast<off_t>(journal_end_)) != 0 || ::fsync(journal_fd_) != 0)) {
        return internal_error("cannot write " + journal_path_.string(), errno);
    }
    if (!write_all_at(journal_fd_, entry, journal_end_) || ::fdatasync(journal_fd_) != 0 ||
        ::fstat(journal_fd_, &st) != 0) {
        return internal_error("cannot write " + journal_path_.string(), errno);
    }
    journal_end_ += entry.size();
    journal_key_ = key_from<FileKey>(st);
    return grpc::Status::OK;
}

// Replaces records.json with records_ (temporary file, fsync, rename, fsync of the folder) and
// drops the journal, whose changes it now holds. Called with mutex_ and the exclusive flock held.
grpc::Status RecordStore::write_snapshot() {
    halven::cli::Records all;
    for (const Stored& s : records_) *all.add_records() = s.record;
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    options.add_whitespace = true;
    auto printed = google::protobuf::util::MessageToJsonString(all, &text, options);
    if (!printed.ok()) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "cannot write records: " + std::string(printed.message()));
    }
    std::string temp;
    int fd = create_temp(dir_fd_, temp);
    if (fd < 0) return internal_error("cannot save records in " + folder_.string(), errno);
    auto fail = [&](const std::string& what) { return discard_temp(dir_fd_, fd, temp, what); };
    if (!write_all_at(fd, text, 0)) return fail("cannot write " + file_.string());
    if (::fsync(fd) != 0) return fail("cannot flush " + file_.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("cannot stat " + file_.string());
    if (::close(fd) != 0) return discard_temp(dir_fd_, -1, temp, "cannot write " + file_.string());
    if (::renameat(dir_fd_, temp.c_str(), dir_fd_, kFileName) != 0)
        return discard_temp(dir_fd_, -1, temp, "cannot replace " + file_.string());
    // The rename itself must reach the disk before the change is acknowledged, and before the
    // journal goes.
    ::fsync(dir_fd_);
    snapshot_key_ = key_from<FileKey>(st);
    snapshot_id_ = {text.size(), fingerprint(text)};
    // A journal that outlives a crash here names the old records file and is ignored.
    if (journal_fd_ >= 0) ::close(journal_fd_);
    journal_fd_ = -1;
    journal_key_.reset();
    journal_end_ = 0;
    if (::unlinkat(dir_fd_, kJournalName, 0) != 0 && errno != ENOENT) {
        log_error(errno_text("cannot remove " + journal_path_.string(), errno));
        if (auto left = stat_key<FileKey>(dir_fd_, kJournalName, journal_path_)) journal_key_ = *left;
    }
    return grpc::Status::OK;
}

halven::Expected<std::vector<Record>, grpc::Status> RecordStore::list(const Selector& selector) {
    std::lock_guard guard(mutex_);
    FlockGuard lock(lock_fd_, LOCK_SH);
    if (grpc::Status st = refresh(); !st.ok()) return halven::Unexpected(st);
    std::vector<Record> out;
    for (const Stored& s : records_) {
        if (selector_matches(selector, s.record)) out.push_back(s.record);
    }
    return out;
}

const Record* RecordStore::stored(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &it->second->record;
}

halven::Expected<std::optional<Record>, grpc::Status> RecordStore::find(const std::string& id) {
    std::lock_guard guard(mutex_);
    FlockGuard lock(lock_fd_, LOCK_SH);
    if (grpc::Status st = refresh(); !st.ok()) return halven::Unexpected(st);
    if (const Record* r = stored(id)) return std::optional<Record>(*r);
    return std::optional<Record>();
}

halven::Expected<Record, grpc::Status> RecordStore::upsert(Record record) {
    std::lock_guard guard(mutex_);
    FlockGuard lock(lock_fd_, LOCK_EX);
    if (grpc::Status st = refresh(); !st.ok()) return halven::Unexpected(st);
    // An empty id is no id: storing a record under "" would make it unreachable by id.
    if (!record.has_id() || record.id().empty()) record.set_id(new_record_id());
    keep_known_fields(record);
    JournalChange change;
    change.put.push_back(std::move(record));
    halven::Expected<std::vector<size_t>, grpc::Status> exported = check_sizes(change.put, false);
    if (!exported) return halven::Unexpected(exported.error());
    if (grpc::Status st = commit(change, *exported); !st.ok()) return halven::Unexpected(st);
    return std::move(change.put.front());
}

grpc::Status RecordStore::upsert_all(std::vector<Record> records) {
    std::lock_guard guard(mutex_);
    FlockGuard lock(lock_fd_, LOCK_EX);
    if (grpc::Status st = refresh(); !st.ok()) return st;
    for (Record& r : records) {
        if (!r.has_id() || r.id().empty()) r.set_id(new_record_id());
        keep_known_fields(r);
    }
    halven::Expected<std::vector<size_t>, grpc::Status> exported = check_sizes(records, true);
    if (!exported) return exported.error();
    if (records.empty()) return grpc::Status::OK;
    JournalChange change;
    change.put = std::move(records);
    return commit(change, *exported);
}

halven::Expected<std::vector<std::string>, grpc::Status> RecordStore::remove(const Selector& selector) {
    std::lock_guard guard(mutex_);
    FlockGuard lock(lock_fd_, LOCK_EX);
    if (grpc::Status st = refresh(); !st.ok()) return halven::Unexpected(st);
    JournalChange change;
    if (!selector.all() && selector.tags_size() == 0) {
        // By ids alone, as the application deletes: found by id, without a pass over the store.
        std::unordered_set<std::string_view> seen;
        for (const std::string& id : selector.ids()) {
            if (index_.count(id) && seen.insert(id).second) change.removed.push_back(id);
        }
    } else {
        for (const Stored& s : records_) {
            if (selector_matches(selector, s.record)) change.removed.push_back(s.record.id());
        }
    }
    if (change.removed.empty()) return change.removed;
    if (grpc::Status st = commit(change); !st.ok()) return halven::Unexpected(st);
    return std::move(change.removed);
}

halven::Expected<std::vector<std::string>, grpc::Status> RecordStore::tags() {
    std::lock_guard guard(mutex_);
    FlockGuard lock(lock_fd_, LOCK_SH);
    if (grpc::Status st = refresh(); !st.ok()) return halven::Unexpected(st);
    std::set<std::string> all;
    for (const Stored& s : records_) all.insert(s.record.tags().begin(), s.record.tags().end());
    return std::vector<std::string>(all.begin(), all.end());
}

}  // namespace halven::api_process
