#include "cli/trusted_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace halven::api_process {

halven::Expected<void, std::string> check_trusted(int fd, const std::filesystem::path& path, FileKind kind) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return halven::Unexpected("cannot check " + path.string() + ": " + std::strerror(errno));
    if (kind == FileKind::Folder && !S_ISDIR(st.st_mode)) return halven::Unexpected(path.string() + " is not a folder");
    if (kind == FileKind::File && !S_ISREG(st.st_mode))
        return halven::Unexpected(path.string() + " is not a regular file");
    if (st.st_uid != ::geteuid()) {
        return halven::Unexpected(path.string() + " is owned by another user (uid " + std::to_string(st.st_uid) +
                                  "), so what it holds cannot be trusted; if it is yours, run chown " +
                                  std::to_string(::geteuid()) + " " + path.string() + ", otherwise remove it");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return halven::Unexpected(
            path.string() + " is writable by group or others, so what it holds cannot be trusted; run chmod go-w " +
            path.string());
    }
    return {};
}

bool read_all(int fd, std::string& out, size_t offset) {
    std::array<char, 65536> buf;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset + out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf.data(), static_cast<size_t>(n));
    }
}

std::string open_failure(const std::filesystem::path& path, int err, const std::string& what) {
    if (err == ELOOP) {
        return path.string() + " is a symbolic link, which is not followed; replace it with the file it points to";
    }
    return "cannot " + what + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace halven::api_process
