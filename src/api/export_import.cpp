// export and import: move the API process's export bytes to a file the user picks, and back.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/status_text.hpp"
#include "src/api/commands.hpp"

namespace halven::api {
namespace {

constexpr const char* kCanceled = "User canceled file selection";
constexpr const char* kNotAPath = "Error determining filepath";
// The most the API process takes in one message.
constexpr std::uint64_t kMaxImportMessage = 4194304;

// The encoded size of an ImportRequest that carries `data_size` bytes and no origin: the bytes
// behind the one-byte key of field 2 and the varint of their length, or nothing when empty.
std::uint64_t import_request_size(std::uint64_t data_size) {
    if (data_size == 0) return 0;
    std::uint64_t length_bytes = 1;
    for (std::uint64_t rest = data_size >> 7; rest != 0; rest >>= 7) ++length_bytes;
    return 1 + length_bytes + data_size;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the errno of a failed close (0 when it succeeded).
    int close() {
        int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

Expected<std::string, std::string> chosen_path(const std::optional<FileChoice>& choice) {
    if (!choice) return Unexpected(std::string(kCanceled));
    if (!choice->path) return Unexpected(std::string(kNotAPath));
    return *choice->path;
}

// errno of the first failed write, 0 when all bytes were written.
int write_all(int fd, const std::vector<std::uint8_t>& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// The file that `chosen` names, as opening it would find it: symbolic links are followed hop by
// hop, a relative one from the folder that holds it, so that the export replaces the file a link
// points at and the link stays. A name that does not exist (yet) is the answer; errno otherwise.
Expected<std::filesystem::path, int> follow_links(std::filesystem::path path) {
    // The kernel's own bound on the links one lookup follows.
    constexpr int kMaxHops = 40;
    for (int hop = 0; hop <= kMaxHops; ++hop) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) return path;
            return Unexpected(errno);
        }
        if (!S_ISLNK(info.st_mode)) return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return Unexpected(errno);
        if (static_cast<std::size_t>(n) >= target.size()) return Unexpected(ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next(target);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return Unexpected(ELOOP);
}

// How a replacement by rename ended: the errno of the failed step (0 on success) and whether the
// step that failed was making the new file or putting it in place, neither of which touches the
// earlier file's data.
struct Replacement {
    int error = 0;
    bool could_not_replace = false;
};

// Writes `data` to a new owner-only file beside `target`, flushes it to the disk and only then
// renames it over `target`: a failure at any step leaves an earlier file at `target` as it was
// and removes the new one, and the client keys in an export never sit in a file that others may
// read, whatever the mode of a file that was there before.
Replacement replace_file(const std::filesystem::path& target, const std::vector<std::uint8_t>& data) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // mkostemp makes the name unique and opens with O_EXCL and mode 0600. The name is as long
    // whatever the target's, so the longest name a folder allows can be exported to.
    std::string temp = (folder / ".halven-export-XXXXXX").string();
    FileDescriptor file(::mkostemp(temp.data(), O_CLOEXEC));
    if (file.get() < 0) return {errno, true};
    int error = write_all(file.get(), data);
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    if (int closed = file.close(); error == 0) error = closed;
    bool could_not_replace = false;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
        error = errno;
        could_not_replace = true;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        return {error, could_not_replace};
    }
    // The new name is durable once the folder is; a folder that cannot be flushed leaves the
    // complete file in place, so that is not reported as a failed export.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return {};
}

// The reason a file is not rewritten in place when its file system keeps no space in reserve.
constexpr const char* kCannotReserve =
    "The file cannot be rewritten in place, as its file system cannot reserve space for the export: ";

// Empties and rewrites an existing file, for a file that cannot be replaced by another: one with
// further hard links, which would keep the earlier export, or one in a folder where no file may
// be made. Only the user's own regular file is written into: another user's file open to writing
// would keep its owner and mode, and with them the client keys of the export readable by others.
// The space is reserved first, without changing the size, so that a full disk fails the export
// before a byte of the earlier one is lost and a crash before the writing leaves it whole. The
// file keeps its owner and mode. `replace_error` is the errno of the failed replacement, if
// one was tried: it is the reason given for a file that may not be written into.
Expected<void, std::string> rewrite_in_place(const std::filesystem::path& target, const std::vector<std::uint8_t>& data,
                                             int replace_error) {
    // O_NONBLOCK: the name may have been given to a FIFO since it was looked at.
    FileDescriptor file(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return Unexpected(os_error_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Unexpected(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return Unexpected(os_error_text(EINVAL));
    if (info.st_uid != ::geteuid()) return Unexpected(os_error_text(replace_error != 0 ? replace_error : EPERM));
    const auto size = static_cast<off_t>(data.size());
    if (!data.empty()) {
        // A write past the process's file size limit would fail part-way, over the earlier export.
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && data.size() > limit.rlim_cur) {
            return Unexpected(os_error_text(EFBIG));
        }
        // Not posix_fallocate: where the file system cannot reserve, the C library writes zeros
        // in its place, which grows the file and reads it back through a descriptor opened for
        // writing only.
        if (::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
            const int error = errno;
            if (error == EOPNOTSUPP || error == ENOSYS) return Unexpected(kCannotReserve + os_error_text(error));
            return Unexpected(os_error_text(error));
        }
    }
    int error = write_all(file.get(), data);
    if (error == 0 && ::ftruncate(file.get(), size) != 0) error = errno;
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    if (int closed = file.close(); error == 0) error = closed;
    if (error != 0) return Unexpected(os_error_text(error));
    return {};
}

// Puts the export at the chosen path: the file it names (through any links) is replaced by a new
// owner-only file, or rewritten in place where it cannot be replaced. Anything there but a regular
// file is left alone: a device node or a FIFO replaced by a file of keys breaks what relies on it.
Expected<void, std::string> write_export(const std::string& chosen, const std::vector<std::uint8_t>& data) {
    auto target = follow_links(chosen);
    if (!target) return Unexpected(os_error_text(target.error()));
    struct stat info {};
    const bool exists = ::lstat(target->c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) return Unexpected(os_error_text(EISDIR));
    if (exists && !S_ISREG(info.st_mode)) return Unexpected(os_error_text(EINVAL));
    if (exists && info.st_nlink > 1) return rewrite_in_place(*target, data, 0);
    const Replacement replaced = replace_file(*target, data);
    if (replaced.error != 0 && replaced.could_not_replace && exists)
        return rewrite_in_place(*target, data, replaced.error);
    if (replaced.error != 0) return Unexpected(os_error_text(replaced.error));
    return {};
}

}  // namespace

std::string os_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

SaveDialogOptions export_dialog_options() {
    return SaveDialogOptions{"halven-connection-export", {"json"}, "halven-desktop-connections"};
}

awaitable<CommandResult> export_connections(Shell& shell, cli::ExportRequest request) {
    HALVEN_CO_TRY(client, acquire_config_client(shell.app_state()));

    HALVEN_CO_TRY(path, chosen_path(shell.save_dialog(export_dialog_options())));

    auto reply_call = client.Export(std::move(request));
    HALVEN_CO_TRY_MAP(reply, co_await std::move(reply_call), status_text);

    HALVEN_CO_CHECK(write_export(path, reply.data));
    co_return "Connection export complete";
}

awaitable<CommandResult> import_connections(Shell& shell) {
    HALVEN_CO_TRY(client, acquire_config_client(shell.app_state()));

    HALVEN_CO_TRY(path, chosen_path(shell.open_dialog()));

    // The file stays open until the call has finished. Only a regular file is read: a device
    // never ends and a FIFO waits for a writer. O_NONBLOCK keeps the open itself from waiting.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) co_return Unexpected(os_error_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) co_return Unexpected(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) co_return Unexpected(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) co_return Unexpected(os_error_text(EINVAL));
    // A file whose request the API process would refuse is refused before it is read.
    if (import_request_size(static_cast<std::uint64_t>(info.st_size)) > kMaxImportMessage)
        co_return Unexpected(os_error_text(EFBIG));
    cli::ImportRequest request;
    request.data.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            co_return Unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (import_request_size(request.data.size() + static_cast<std::size_t>(n)) > kMaxImportMessage)
            co_return Unexpected(os_error_text(EFBIG));
        request.data.insert(request.data.end(), chunk, chunk + n);
    }

    auto reply_call = client.Import(std::move(request));
    auto reply = co_await std::move(reply_call);
    if (!reply) co_return Unexpected("import call failed: " + status_text(reply.error()));
    co_return "Import successful";
}

}  // namespace halven::api
