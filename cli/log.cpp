#include "cli/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace halven::api_process {
namespace {

std::mutex g_log_mutex;

void write_line(std::string_view level, std::string_view message) {
    std::string line;
    line.reserve(level.size() + message.size() + 16);
    line.append("halven-cli ").append(level).append(" ").append(message);
    // A message never spans lines: a stray line end would split one record into two.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    line.push_back('\n');
    std::lock_guard lock(g_log_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void log_info(std::string_view message) { write_line("INFO", message); }
void log_warning(std::string_view message) { write_line("WARN", message); }
void log_error(std::string_view message) { write_line("ERROR", message); }

}  // namespace halven::api_process
