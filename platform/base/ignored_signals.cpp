/*
 * Stops SIGPIPE and SIGXFSZ from ending this process, and makes spawned children start with both
 * at their defaults.
 */
#include "platform/base/ignored_signals.hpp"

#include <csignal>

namespace halven {
namespace {

constexpr int kWriteSignals[] = {SIGPIPE, SIGXFSZ};

}  // namespace

void ignore_write_signals() {
    for (int signal : kWriteSignals) std::signal(signal, SIG_IGN);
}

void default_write_signals(posix_spawnattr_t& attr) {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : kWriteSignals) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The default set is used only when POSIX_SPAWN_SETSIGDEF is set, and the existing flags are
    // read first so that they are kept.
    short flags = 0;
    posix_spawnattr_getflags(&attr, &flags);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace halven
