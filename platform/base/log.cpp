/*
 * Routes every record to one process-wide sink, or to standard error when none is installed. The
 * sink is held in a shared_ptr guarded by a mutex. A writer copies the pointer under the lock and
 * calls the sink outside it.
 */
#include "platform/base/log.hpp"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace halven::log {
namespace {

// Function-local statics are built on first use, so logging works even from other static
// initialisers.
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<Sink>& current_sink() {
    static std::shared_ptr<Sink> sink;
    return sink;
}

void write_to_stderr(Level level, std::string_view target, std::string_view message) {
    // Higher Level values are more verbose, so only Error, Warn and Info reach standard error.
    if (level > Level::Info) return;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &utc);
    std::string line = stamp;
    line += '[';
    line += target;
    line += "][";
    line += level_name(level);
    line += "] ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

Sink set_sink(Sink sink) {
    // An empty sink is stored as null, which sends write back to standard error.
    auto next = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sink_mutex());
    auto previous = std::exchange(current_sink(), std::move(next));
    return previous ? *previous : Sink{};
}

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sink_mutex());
        // Copying the pointer keeps a replaced sink alive until this call ends. Calling it outside
        // the lock lets a slow sink, or one that calls set_sink, avoid blocking other writers.
        sink = current_sink();
    }
    if (sink) {
        (*sink)(level, target, message);
    } else {
        write_to_stderr(level, target, message);
    }
}

}  // namespace halven::log
