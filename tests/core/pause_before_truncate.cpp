// Preloaded into a process to hold it in the middle of rewriting a file in place, after its bytes
// are written and before the file is cut to their length: the first ftruncate makes the file named
// by HALVEN_TEST_PAUSED, then waits until the file named by HALVEN_TEST_GO exists (at most 30 s).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<bool> held{false};

void hold_once() {
    if (held.exchange(true)) return;
    const char* paused = std::getenv("HALVEN_TEST_PAUSED");
    const char* go = std::getenv("HALVEN_TEST_GO");
    if (!paused || !go) return;
    ::close(::open(paused, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    for (int waited = 0; waited < 3000 && ::access(go, F_OK) != 0; ++waited) ::usleep(10000);
}

}  // namespace

extern "C" {

int ftruncate(int fd, off_t length) {
    hold_once();
    return reinterpret_cast<int (*)(int, off_t)>(::dlsym(RTLD_NEXT, "ftruncate"))(fd, length);
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }
}
