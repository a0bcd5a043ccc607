#pragma once

#include <sys/types.h>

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

// Fine when `fd`, open on `path`, is of `kind` and may be trusted; otherwise the refusal, naming
// the path and the fix.
halven::Expected<void, std::string> check_trusted(int fd, const std::filesystem::path& path, FileKind kind);

// Opens `name` in the folder `dir_fd` (or, with AT_FDCWD, the path itself), which is `path`,
// with `flags` (and `mode` when they create it) and checks it as check_trusted does. A symbolic
// link is not followed, and nothing waits: a FIFO opened for reading would wait for a writer for
// ever, holding the store's lock. -1 when there is no such file and `flags` do not create it.
halven::Expected<int, std::string> open_trusted(int dir_fd, const char* name, const std::filesystem::path& path,
                                                int flags, FileKind kind, mode_t mode = 0600);

// Appends everything of the open file `fd` from `offset` to its end to `out`; false, with errno
// set, when a read fails.
bool read_all(int fd, std::string& out, size_t offset = 0);

}  // namespace halven::api_process
