#include "src/api/export_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/api/commands.hpp"
#include "src/api/file_descriptor.hpp"

namespace halven::api {
namespace {

// The kernel's own bound on the links that one lookup follows.
constexpr int kMaxLinks = 40;
// How long an in-place rewrite waits for another writer of the file: another export writes at
// most a few MiB and flushes them, which a slow disk still does well within it.
constexpr auto kHoldWait = std::chrono::seconds(10);

constexpr const char* kPlantedLink =
    "The export does not follow a link that another user made in a folder that others may write: ";
constexpr const char* kCannotReserve =
    "The file cannot be rewritten in place, as its file system cannot reserve space for the export: ";
constexpr const char* kHeldByAnother = "Another export or program is writing the file: ";

// errno of the first failed write, 0 when all bytes were written. A write past the file size
// limit fails with EFBIG, since the program ignores SIGXFSZ.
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

// Where the chosen path leads: the folder that holds the file (opened, so that nothing renamed
// later changes which folder it is), the file's name in it, and what is there now, if anything.
struct Place {
    FileDescriptor folder;
    std::string name;
    std::optional<struct stat> existing;
};

// Puts the names of `path` in front of `rest`, in order. A path that ends in a slash ends in
// ".", so that what it names must be a folder.
void put_in_front(std::deque<std::string>& rest, std::string_view path) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start < path.size();) {
        std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) names.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (!path.empty() && path.back() == '/') names.emplace_back(".");
    rest.insert(rest.begin(), names.begin(), names.end());
}

// Whether a link that `link` describes, in the folder that `folder` describes, may be followed.
// In a sticky folder that others may write (such as /tmp), anyone may have made a link, to lead
// the export to a file of the user's or to a new file at a name of their choosing: only a link of
// the user's own or of the folder's owner is followed there. This is the kernel's protection of
// links in such folders (fs.protected_symlinks), held to here whatever the machine has set, since
// the export follows its links itself.
bool may_follow(const struct stat& folder, const struct stat& link) {
    constexpr mode_t kOpenToAll = S_ISVTX | S_IWOTH;
    if ((folder.st_mode & kOpenToAll) != kOpenToAll) return true;
    return link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// A name opened only to be looked at, and a link as itself.
constexpr int kLookAt = O_PATH | O_NOFOLLOW | O_CLOEXEC;

FileDescriptor open_start(bool absolute) {
    return FileDescriptor(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Follows `chosen` from the root or the working folder one name at a time, each opened without
// following a link, so that every link on the way is looked at before it is followed, and the
// link that is read is the one that was looked at. A relative link goes on from the folder that
// holds it. A link at the end is followed too, so that the export replaces the file that it
// leads to and the link stays; a name that does not exist (yet) at the end is the place.
Expected<Place, std::string> find_place(const std::string& chosen) {
    if (chosen.empty()) return Unexpected(os_error_text(ENOENT));
    FileDescriptor folder = open_start(chosen.front() == '/');
    if (folder.get() < 0) return Unexpected(os_error_text(errno));
    std::deque<std::string> rest;
    put_in_front(rest, chosen);
    int links = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        const bool last = rest.empty();
        if (last && (name == "." || name == "..")) return Unexpected(os_error_text(EISDIR));
        if (name == ".") continue;
        // On the way, a folder is opened as one, which mounts it when it is an automount point as
        // a lookup through it would; what is not a folder may be a link.
        FileDescriptor next;
        if (!last) next = FileDescriptor(::openat(folder.get(), name.c_str(), kLookAt | O_DIRECTORY));
        if (last || (next.get() < 0 && errno == ENOTDIR)) {
            next = FileDescriptor(::openat(folder.get(), name.c_str(), kLookAt));
        }
        if (next.get() < 0) {
            if (errno == ENOENT && last) return Place{std::move(folder), std::move(name), std::nullopt};
            return Unexpected(os_error_text(errno));
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) return Unexpected(os_error_text(errno));
        if (S_ISLNK(info.st_mode)) {
            if (++links > kMaxLinks) return Unexpected(os_error_text(ELOOP));
            struct stat folder_info {};
            if (::fstat(folder.get(), &folder_info) != 0) return Unexpected(os_error_text(errno));
            if (!may_follow(folder_info, info)) return Unexpected(kPlantedLink + os_error_text(EACCES));
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
            if (n < 0) return Unexpected(os_error_text(errno));
            if (static_cast<std::size_t>(n) >= target.size()) return Unexpected(os_error_text(ENAMETOOLONG));
            target.resize(static_cast<std::size_t>(n));
            if (target.empty()) return Unexpected(os_error_text(ENOENT));
            if (target.front() == '/') {
                folder = open_start(true);
                if (folder.get() < 0) return Unexpected(os_error_text(errno));
            }
            put_in_front(rest, target);
            continue;
        }
        if (last) return Place{std::move(folder), std::move(name), info};
        if (!S_ISDIR(info.st_mode)) return Unexpected(os_error_text(ENOTDIR));
        folder = std::move(next);
    }
    // Every path ends in a name, and the last one returns above.
    return Unexpected(os_error_text(EISDIR));
}

// A new owner-only file in `folder`, named ".halven-export-" and six random letters that nothing
// else there has, as mkostemp would make it beside a path. Its name goes to `name`; errno is set
// when it cannot be made.
FileDescriptor make_temporary(int folder, std::string& name) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6] = {};
        if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
            // Before the kernel's pool is ready: O_EXCL keeps the name ours whatever it is.
            const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            const std::uint64_t mixed = ticks ^ (static_cast<std::uint64_t>(attempt) << 40);
            std::memcpy(random, &mixed, sizeof random);
        }
        name = ".halven-export-";
        for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
        FileDescriptor file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() >= 0 || errno != EEXIST) return file;
    }
    errno = EEXIST;
    return FileDescriptor();
}

// How a replacement by rename ended: the errno of the failed step (0 on success) and whether the
// step that failed was making the new file or putting it in place, neither of which touches the
// earlier file's data.
struct Replacement {
    int error = 0;
    bool could_not_replace = false;
};

// Writes `data` to a new owner-only file beside the place, flushes it to the disk and only then
// renames it over the place's name: a failure at any step (a full disk, or a write past the file
// size limit) leaves an earlier file there as it was and removes the new one, and the client keys
// in an export never sit in a file that others may read, whatever the mode of a file that was
// there before. The new name is as long whatever the place's, so the longest name a folder allows
// can be exported to.
Replacement replace_file(const Place& place, const std::vector<std::uint8_t>& data) {
    std::string temp;
    FileDescriptor file = make_temporary(place.folder.get(), temp);
    if (file.get() < 0) return {errno, true};
    int error = write_all(file.get(), data);
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    if (int closed = file.close(); error == 0) error = closed;
    bool could_not_replace = false;
    if (error == 0 && ::renameat(place.folder.get(), temp.c_str(), place.folder.get(), place.name.c_str()) != 0) {
        error = errno;
        could_not_replace = true;
    }
    if (error != 0) {
        ::unlinkat(place.folder.get(), temp.c_str(), 0);
        return {error, could_not_replace};
    }
    // The new name is durable once the folder is; a folder that cannot be flushed (or read) leaves
    // the complete file in place, so that is not reported as a failed export.
    FileDescriptor flushable(::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (flushable.get() >= 0) (void)::fsync(flushable.get());
    return {};
}

// Takes a write lock on the whole of the file open at `fd`, held until it is closed, waiting for
// another holder up to kHoldWait; 0 or the errno (EAGAIN when the wait ran out). The lock belongs
// to this opening of the file, so it keeps out another export in this process as well as in
// others. Only a descriptor open for writing can take it: a reader cannot hold the export up.
int hold_for_rewrite(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // from 0 with no length: the whole file, however far it grows
    const auto deadline = std::chrono::steady_clock::now() + kHoldWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
        if (errno != EAGAIN && errno != EACCES) return errno;
        if (std::chrono::steady_clock::now() >= deadline) return EAGAIN;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Empties and rewrites an existing file, for a file that cannot be replaced by another: one with
// further hard links, which would keep the earlier export, or one in a folder where no file may
// be made. Only the user's own regular file is written into: another user's file open to writing
// would keep its owner and mode, and with them the client keys of the export readable by others.
// The file is held for this export from its first write to its flush, so that two rewrites at
// once (the page's and zezodov-invoke's, or those of two pages) cannot run through each other.
// The space is reserved first, without changing the size, so that a full disk fails the export
// before a byte of the earlier one is lost and a crash before the writing leaves it whole. The
// file keeps its owner and mode. `replace_error` is the errno of the failed replacement, if
// one was tried: it is the reason given for a file that may not be written into.
Expected<void, std::string> rewrite_in_place(const Place& place, const std::vector<std::uint8_t>& data,
                                             int replace_error) {
    // O_NONBLOCK: the name may have been given to a FIFO since it was looked at.
    FileDescriptor file(
        ::openat(place.folder.get(), place.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return Unexpected(os_error_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Unexpected(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return Unexpected(os_error_text(EINVAL));
    if (info.st_uid != ::geteuid()) return Unexpected(os_error_text(replace_error != 0 ? replace_error : EPERM));
    const auto size = static_cast<off_t>(data.size());
    // A write past the process's file size limit would fail part-way, over the earlier export.
    struct rlimit limit {};
    if (!data.empty() && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        data.size() > limit.rlim_cur) {
        return Unexpected(os_error_text(EFBIG));
    }
    if (int error = hold_for_rewrite(file.get()); error != 0) {
        return Unexpected(error == EAGAIN ? kHeldByAnother + os_error_text(error) : os_error_text(error));
    }
    // Not posix_fallocate: where the file system cannot reserve, the C library writes zeros in its
    // place, which grows the file and reads it back through a descriptor opened for writing only.
    if (!data.empty() && ::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
        const int error = errno;
        if (error == EOPNOTSUPP || error == ENOSYS) return Unexpected(kCannotReserve + os_error_text(error));
        return Unexpected(os_error_text(error));
    }
    int error = write_all(file.get(), data);
    if (error == 0 && ::ftruncate(file.get(), size) != 0) error = errno;
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    if (int closed = file.close(); error == 0) error = closed;
    if (error != 0) return Unexpected(os_error_text(error));
    return {};
}

}  // namespace

Expected<void, std::string> write_export_file(const std::string& chosen, const std::vector<std::uint8_t>& data) {
    HALVEN_TRY(place, find_place(chosen));
    if (place.existing) {
        // A device node or a FIFO replaced by a file of keys breaks what relies on it.
        if (S_ISDIR(place.existing->st_mode)) return Unexpected(os_error_text(EISDIR));
        if (!S_ISREG(place.existing->st_mode)) return Unexpected(os_error_text(EINVAL));
        if (place.existing->st_nlink > 1) return rewrite_in_place(place, data, 0);
    }
    const Replacement replaced = replace_file(place, data);
    if (replaced.error != 0 && replaced.could_not_replace && place.existing)
        return rewrite_in_place(place, data, replaced.error);
    if (replaced.error != 0) return Unexpected(os_error_text(replaced.error));
    return {};
}

}  // namespace halven::api
