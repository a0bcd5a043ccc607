#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/base/expected.hpp"

namespace halven::api_process {

// What halven-cli reads from its config folder decides which listeners start and where their
// traffic goes, so, as ssh does for ~/.ssh, a folder or file is trusted only when it belongs to
// this user and no one else may write it. Files are opened without following symbolic links and
// checked on the opened descriptor, so what is checked is what is read.

enum class FileKind { Folder, File };

// Fine when `fd`, open on `path`, may be trusted; otherwise the refusal, naming the path and the
// fix.
halven::Expected<void, std::string> check_trusted(int fd, const std::filesystem::path& path, FileKind kind);

// Appends everything of the open file `fd` from `offset` to its end to `out`; false, with errno
// set, when a read fails.
bool read_all(int fd, std::string& out, size_t offset = 0);

// The refusal for a failed open of `path` with O_NOFOLLOW: a symbolic link gets its own reason.
std::string open_failure(const std::filesystem::path& path, int err, const std::string& what);

}  // namespace halven::api_process
