// export and import: move the API process's export bytes to a file the user picks, and back.
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/grpc/status_text.hpp"
#include "src/api/commands.hpp"

namespace halven::api {
namespace {

constexpr const char* kCanceled = "User canceled file selection";
constexpr const char* kNotAPath = "Error determining filepath";

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Expected<std::string, std::string> chosen_path(const std::optional<FileChoice>& choice) {
    if (!choice) return Unexpected(std::string(kCanceled));
    if (!choice->path) return Unexpected(std::string(kNotAPath));
    return *choice->path;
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
    auto client = acquire_config_client(shell.app_state());
    if (!client) co_return Unexpected(std::move(client).error());

    auto path = chosen_path(shell.save_dialog(export_dialog_options()));
    if (!path) co_return Unexpected(std::move(path).error());

    auto reply_call = client->Export(std::move(request));
    auto reply = co_await std::move(reply_call);
    if (!reply) co_return Unexpected(grpc::status_text(reply.error()));

    // An export can hold client keys: a new file is readable by its owner only.
    FileDescriptor file(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.get() < 0) co_return Unexpected(os_error_text(errno));
    const auto& data = reply->data;
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(file.get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            co_return Unexpected(os_error_text(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    co_return "Connection export complete";
}

awaitable<CommandResult> import_connections(Shell& shell) {
    auto client = acquire_config_client(shell.app_state());
    if (!client) co_return Unexpected(std::move(client).error());

    auto path = chosen_path(shell.open_dialog());
    if (!path) co_return Unexpected(std::move(path).error());

    // The file stays open until the call has finished.
    FileDescriptor file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) co_return Unexpected(os_error_text(errno));
    cli::ImportRequest request;
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            co_return Unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        request.data.insert(request.data.end(), chunk, chunk + n);
    }

    auto reply_call = client->Import(std::move(request));
    auto reply = co_await std::move(reply_call);
    if (!reply) co_return Unexpected("import call failed: " + grpc::status_text(reply.error()));
    co_return "Import successful";
}

}  // namespace halven::api
