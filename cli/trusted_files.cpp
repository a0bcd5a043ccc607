/*
 * Decides whether a config folder or file may be read. Its kind must match (folder or regular
 * file), it must belong to the effective user, and it must not be writable by group or others.
 * open_trusted opens a name relative to a folder descriptor and then runs check_trusted on that
 * descriptor, closing it on refusal; read_all then reads the whole file with pread. Each refusal
 * is a message that names the path and the command that would set it right.
 */
#include "cli/trusted_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace halven::api_process {

namespace {

std::string kind_name(mode_t mode) {
    if (S_ISREG(mode)) return "regular file";
    if (S_ISDIR(mode)) return "folder";
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    return "special file";
}

// Fine when `mode` is of `kind`; otherwise the refusal. Anything else in a file's place (a FIFO
// would block its reader, a device could be anything) holds no records.
halven::Expected<void, std::string> check_kind(mode_t mode, const std::filesystem::path& path, FileKind kind) {
    // For Folder only S_ISDIR passes, for File only S_ISREG; a folder asked for as File is refused
    // as "a folder, not a regular file".
    if (kind == FileKind::Folder ? S_ISDIR(mode) : S_ISREG(mode)) return {};
    // A link reaches this check only through fstatat with AT_SYMLINK_NOFOLLOW in open_trusted,
    // which describes the entry without following it.
    if (S_ISLNK(mode)) {
        return halven::Unexpected(path.string() + " is a symbolic link, which is not followed; replace it with the " +
                                  (kind == FileKind::Folder ? "folder" : "file") + " it points to");
    }
    return halven::Unexpected(path.string() + " is a " + kind_name(mode) + ", not a " +
                              (kind == FileKind::Folder ? "folder" : "regular file") +
                              ", so it is not read; move it out of the way or remove it");
}

}  // namespace

halven::Expected<void, std::string> check_trusted(int fd, const std::filesystem::path& path, FileKind kind) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return halven::Unexpected("cannot check " + path.string() + ": " + std::strerror(errno));
    HALVEN_CHECK(check_kind(st.st_mode, path, kind));
    // The owner is compared with the effective uid, so even a file owned by root is refused unless
    // the process runs as root.
    if (st.st_uid != ::geteuid()) {
        return halven::Unexpected(path.string() + " is owned by another user (uid " + std::to_string(st.st_uid) +
                                  "), so what it holds cannot be trusted; if it is yours, run chown " +
                                  std::to_string(::geteuid()) + " " + path.string() + ", otherwise remove it");
    }
    // Only the write bits matter: mode 0644 or 0600 passes, 0664 or 0666 is refused; read bits are
    // not checked.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return halven::Unexpected(
            path.string() + " is writable by group or others, so what it holds cannot be trusted; run chmod go-w " +
            path.string());
    }
    return {};
}

halven::Expected<int, std::string> open_trusted(int dir_fd, const char* name, const std::filesystem::path& path,
                                                int flags, FileKind kind, mode_t mode) {
    // With O_DIRECTORY, openat fails with ENOTDIR when the entry is not a folder, and the error
    // path below then names what is there.
    if (kind == FileKind::Folder) flags |= O_DIRECTORY;
    // O_NOCTTY keeps a terminal from becoming the controlling terminal, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    int fd = ::openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        // A missing entry is only "absent" when nothing was to be created; with O_CREAT, ENOENT
        // means a missing folder on the path and is reported.
        if (err == ENOENT && (flags & O_CREAT) == 0) return -1;
        // A link (ELOOP), a file where a folder belongs (ENOTDIR) or a socket (ENXIO): say what
        // is there instead.
        struct stat st {};
        // If the entry cannot be examined, or its kind does match, the plain errno text is what is
        // returned.
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) HALVEN_CHECK(check_kind(st.st_mode, path, kind));
        return halven::Unexpected("cannot open " + path.string() + ": " + std::strerror(err));
    }
    if (auto trusted = check_trusted(fd, path, kind); !trusted) {
        ::close(fd);
        return halven::Unexpected(std::move(trusted).error());
    }
    return fd;
}

bool read_all(int fd, std::string& out, size_t offset) {
    std::array<char, 65536> buf;
    for (;;) {
        // Each read starts at offset plus what is already appended, and the file position is never
        // moved: with offset 10, after 65536 bytes the next read is at 65546.
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset + out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf.data(), static_cast<size_t>(n));
    }
}

}  // namespace halven::api_process
