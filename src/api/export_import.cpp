// export and import: move the API process's export bytes to a file the user picks, and back.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <limits.h>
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

// Empties and rewrites an existing file, for a file that cannot be replaced by another: one with
// further hard links, which would keep the earlier export, or one in a folder where no file may
// be made. The new size is reserved first, so that a full disk fails the export before a byte of
// the earlier one is lost. The file keeps its owner and mode. errno of the failed step, or 0.
int rewrite_in_place(const std::filesystem::path& target, const std::vector<std::uint8_t>& data) {
    FileDescriptor file(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return errno;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return errno;
    if (!data.empty()) {
        if (int error = ::posix_fallocate(file.get(), 0, static_cast<off_t>(data.size())); error != 0) {
            // A reservation cut short may have grown the file; its earlier bytes are untouched.
            struct stat now {};
            if (::fstat(file.get(), &now) == 0 && now.st_size != info.st_size) {
                (void)::ftruncate(file.get(), info.st_size);
            }
            return error;
        }
    }
    int error = write_all(file.get(), data);
    if (error == 0 && ::ftruncate(file.get(), static_cast<off_t>(data.size())) != 0) error = errno;
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    if (int closed = file.close(); error == 0) error = closed;
    return error;
}

// Puts the export at the chosen path: the file it names (through any links) is replaced by a new
// owner-only file, or rewritten in place where it cannot be replaced. errno, or 0.
int write_export(const std::string& chosen, const std::vector<std::uint8_t>& data) {
    auto target = follow_links(chosen);
    if (!target) return target.error();
    struct stat info {};
    const bool exists = ::stat(target->c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) return EISDIR;
    const bool regular = exists && S_ISREG(info.st_mode);
    if (regular && info.st_nlink > 1) return rewrite_in_place(*target, data);
    const Replacement replaced = replace_file(*target, data);
    if (replaced.error != 0 && replaced.could_not_replace && regular) return rewrite_in_place(*target, data);
    return replaced.error;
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

    if (int error = write_export(path, reply.data); error != 0) co_return Unexpected(os_error_text(error));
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
