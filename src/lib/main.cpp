#include "src/lib/lib.hpp"

#include <pthread.h>
#include <csignal>

int main() {
    // A write to a closed pipe (standard output included) or past the file size limit (the log,
    // an export) must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    pthread_setname_np(pthread_self(), "main");
    halven::lib::entry_point();
}
