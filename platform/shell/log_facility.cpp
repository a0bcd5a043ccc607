/*
 * Formats log records into lines and writes each one to standard output and to an append-mode
 * file. open creates the folder and file, and rotates at once when the file already holds the
 * limit. write tracks file_size_ so the file is deleted and recreated before a record would pass
 * the limit. install swaps this facility in as the process-wide sink and keeps the former sink for
 * uninstall.
 */
#include "platform/shell/log_facility.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace halven::shell {
namespace {

// Writes all of data, retrying short writes; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
    // A short write is resumed where it stopped. For 100 bytes of which write takes 60, the other
    // 40 go in the next round, and EINTR simply retries.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::string format_log_line(std::time_t when, halven::log::Level level, std::string_view target,
                            std::string_view message) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char stamp[48];
    // gmtime_r makes the stamp UTC whatever the local zone is, and the bracketed stamp takes 22
    // characters, well inside the buffer.
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &utc);
    std::string line;
    line.reserve(40 + target.size() + message.size());
    line += stamp;
    line += '[';
    line += target;
    line += "][";
    line += halven::log::level_name(level);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

// path_ can be built from settings_ here because settings_ is declared before path_.
LogFacility::LogFacility(LogSettings settings, Targets targets, Clock clock)
    : settings_(std::move(settings)),
      targets_(targets),
      clock_(std::move(clock)),
      path_(settings_.folder / settings_.file_name) {}

LogFacility::~LogFacility() {
    // The former sink is put back before the descriptor closes, so the installed lambda, which
    // captures this, can no longer be reached.
    uninstall();
    if (file_fd_ >= 0) ::close(file_fd_);
}

halven::Expected<std::unique_ptr<LogFacility>, std::string> LogFacility::open(LogSettings settings) {
    return open(std::move(settings), Targets{}, [] { return std::time(nullptr); });
}

halven::Expected<std::unique_ptr<LogFacility>, std::string> LogFacility::open(LogSettings settings, Targets targets,
                                                                              Clock clock) {
    std::unique_ptr<LogFacility> facility(new LogFacility(std::move(settings), targets, std::move(clock)));
    std::error_code ec;
    std::filesystem::create_directories(facility->settings_.folder, ec);
    if (ec) {
        return halven::Unexpected("unable to create log folder " + facility->settings_.folder.string() + ": " +
                                  ec.message());
    }
    HALVEN_CHECK(facility->open_file());
    if (facility->file_size_ >= facility->settings_.size_limit && !facility->rotate()) {
        return halven::Unexpected("unable to begin log file " + facility->path_.string() +
                                  " anew: " + std::strerror(errno));
    }
    return facility;
}

halven::Expected<void, std::string> LogFacility::open_file() {
    // O_APPEND keeps every write at the end of the file, and O_CLOEXEC keeps the descriptor out of
    // launched programs. fstat then supplies the existing size that the rotation rule starts from.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return halven::Unexpected("unable to open log file " + path_.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        return halven::Unexpected("unable to read the size of log file " + path_.string() + ": " +
                                  std::strerror(error));
    }
    file_fd_ = fd;
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
}

bool LogFacility::rotate() {
    // Deleting and reopening with O_CREAT yields an empty file, and a file already missing
    // (ENOENT) is no error. When the reopen fails, file_fd_ stays -1, so the next write tries to
    // open again.
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
    file_size_ = 0;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return false;
    return static_cast<bool>(open_file());
}

void LogFacility::report_failure(std::string_view target_name, const std::string& line, int error) {
    // The report goes to the error descriptor, and its own failure is ignored because no other
    // target remains.
    std::string report = "log: unable to write to ";
    report += target_name;
    report += " (";
    report += std::strerror(error);
    report += "): ";
    report += line;
    (void)write_all(targets_.stderr_fd, report);
}

void LogFacility::write(halven::log::Level level, std::string_view target, std::string_view message) {
    // Records whose level compares above the threshold are dropped before any formatting.
    if (level > settings_.threshold) return;
    std::string line = format_log_line(clock_(), level, target, message);
    {
        std::lock_guard lock(stdout_mutex_);
        if (int error = write_all(targets_.stdout_fd, line)) report_failure("standard output", line, error);
    }
    std::lock_guard lock(file_mutex_);
    // With the default limit of 40000 and 39990 bytes written, a 20-byte line makes 40010, so the
    // file is recreated and holds just that line. The file_size_ > 0 test lets a line above the
    // limit still go into an empty file.
    if (file_size_ > 0 && file_size_ + line.size() > settings_.size_limit) {
        if (!rotate()) {
            report_failure("the log file", line, errno);
            return;
        }
    }
    if (file_fd_ < 0) {
        if (!open_file()) {
            report_failure("the log file", line, errno);
            return;
        }
    }
    if (int error = write_all(file_fd_, line)) {
        report_failure("the log file", line, error);
        return;
    }
    file_size_ += line.size();
}

void LogFacility::install() {
    // Repeated calls do nothing. set_sink returns the sink it replaced, which uninstall restores.
    if (installed_) return;
    previous_sink_ = halven::log::set_sink([this](halven::log::Level level, std::string_view target,
                                                  std::string_view message) { write(level, target, message); });
    installed_ = true;
}

void LogFacility::uninstall() {
    if (!installed_) return;
    halven::log::set_sink(std::move(previous_sink_));
    installed_ = false;
}

}  // namespace halven::shell
