// export and import: move the API process's export bytes to a file the user picks, and back.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fcntl.h>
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

// Writes `data` to a new owner-only file beside `target`, flushes it to the disk and only then
// renames it over `target`: a failure at any step leaves an earlier file at `target` as it was
// and removes the new one, and the client keys in an export never sit in a file that others may
// read, whatever the mode of a file that was there before. errno of the failed step, or 0.
int replace_file(const std::string& target, const std::vector<std::uint8_t>& data) {
    const std::filesystem::path chosen(target);
    std::filesystem::path folder = chosen.parent_path();
    if (folder.empty()) folder = ".";
    // mkostemp makes the name unique and opens with O_EXCL and mode 0600.
    std::string temp = (folder / ("." + chosen.filename().string() + ".XXXXXX")).string();
    FileDescriptor file(::mkostemp(temp.data(), O_CLOEXEC));
    if (file.get() < 0) return errno;
    int error = write_all(file.get(), data);
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    if (int closed = file.close(); error == 0) error = closed;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // The new name is durable once the folder is; a folder that cannot be flushed leaves the
    // complete file in place, so that is not reported as a failed export.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return 0;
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

    if (int error = replace_file(path, reply.data); error != 0) co_return Unexpected(os_error_text(error));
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
