// The application log: every record at info level or above goes to standard output and to one
// log file, in the line layout [date][time][target][LEVEL] message, with UTC time stamps.
//
// The file is kept small by the simplest rule that never loses the newest record: before a
// record that would take a non-empty file past the size limit, and at opening when the file
// already holds the limit or more, the file is deleted and begun anew. Only one file is kept.
#pragma once

#include "platform/base/expected.hpp"
#include "platform/base/log.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace halven::shell {

struct LogSettings {
    std::filesystem::path folder;
    std::string file_name;
    std::uint64_t size_limit = 40000;
    halven::log::Level threshold = halven::log::Level::Info;
};

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", the time taken as UTC.
std::string format_log_line(std::time_t when, halven::log::Level level, std::string_view target,
                            std::string_view message);

class LogFacility {
public:
    using Clock = std::function<std::time_t()>;
    // Where standard output goes; tests hand in a pipe or a file.
    struct Targets {
        int stdout_fd = 1;
        int stderr_fd = 2;
    };

    // Creates the folder when missing and opens the file for appending, rotating it at once when
    // it already holds the limit or more. The error text names the path and the reason.
    static halven::Expected<std::unique_ptr<LogFacility>, std::string> open(LogSettings settings, Targets targets,
                                                                            Clock clock);
    static halven::Expected<std::unique_ptr<LogFacility>, std::string> open(LogSettings settings);
    ~LogFacility();
    LogFacility(const LogFacility&) = delete;
    LogFacility& operator=(const LogFacility&) = delete;

    void write(halven::log::Level level, std::string_view target, std::string_view message);

    // Makes this facility the process-wide sink of platform/base/log.hpp. The facility must
    // outlive the installation (uninstall() or destruction puts the former sink back).
    void install();
    void uninstall();

    const std::filesystem::path& path() const { return path_; }

private:
    LogFacility(LogSettings settings, Targets targets, Clock clock);
    halven::Expected<void, std::string> open_file();
    bool rotate();
    void report_failure(std::string_view target_name, const std::string& line, int error);

    LogSettings settings_;
    Targets targets_;
    Clock clock_;
    std::filesystem::path path_;
    // One record at a time per target, so lines from different threads never interleave.
    std::mutex stdout_mutex_;
    std::mutex file_mutex_;
    int file_fd_ = -1;
    std::uint64_t file_size_ = 0;
    bool installed_ = false;
    halven::log::Sink previous_sink_;
};

}  // namespace halven::shell
