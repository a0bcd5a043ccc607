// The process-wide logging front end: records with a target and a level go to one sink.
//
// Until a sink is installed, records at info and above go to standard error in the line layout of
// the application log. The desktop shell installs the real facility (standard output and the log
// file); tests install a sink that captures records.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halven::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink and returns the former one. Safe to call from any thread; a record being
// written while the sink is replaced goes to one of the two.
Sink set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

}  // namespace halven::log
