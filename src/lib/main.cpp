#include "src/lib/lib.hpp"

#include <pthread.h>

#include "platform/base/ignored_signals.hpp"

int main() {
    // A write to a closed pipe (standard output included) or past the file size limit (the log,
    // an export) must fail, not end the process.
    halven::ignore_write_signals();
    pthread_setname_np(pthread_self(), "main");
    halven::lib::entry_point();
}
