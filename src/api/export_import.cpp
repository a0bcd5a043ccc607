// export and import: move the API process's export bytes to a file the user picks, and back.
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/status_text.hpp"
#include "src/api/commands.hpp"
#include "src/api/export_file.hpp"
#include "src/api/file_descriptor.hpp"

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
    HALVEN_CO_TRY(client, acquire_config_client(shell.app_state()));

    HALVEN_CO_TRY(path, chosen_path(shell.save_dialog(export_dialog_options())));

    auto reply_call = client.Export(std::move(request));
    HALVEN_CO_TRY_MAP(reply, co_await std::move(reply_call), status_text);

    HALVEN_CO_CHECK(write_export_file(path, reply.data));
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
