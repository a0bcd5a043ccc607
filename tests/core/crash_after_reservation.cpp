// Preloaded into a process to end it the way a crash or a power cut would, right after a file's
// space has been reserved and before a byte of it is written: the reservation is made, then the
// process is killed.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

namespace {

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fallocate(int fd, int mode, off_t offset, off_t length) {
    int result = next<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, offset, length);
    ::raise(SIGKILL);
    return result;
}

int fallocate64(int fd, int mode, off_t offset, off_t length) { return fallocate(fd, mode, offset, length); }

int posix_fallocate(int fd, off_t offset, off_t length) {
    int result = next<int (*)(int, off_t, off_t)>("posix_fallocate")(fd, offset, length);
    ::raise(SIGKILL);
    return result;
}

int posix_fallocate64(int fd, off_t offset, off_t length) { return posix_fallocate(fd, offset, length); }
}
