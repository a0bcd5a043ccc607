/*
 * Tests for the shell's log facility: how a line is formatted, how each record goes both to a
 * standard output descriptor and to a file, and how the file is begun anew at a size limit. The
 * fixture gives each test a temporary folder, two pipes standing in for standard output and
 * standard error, and a clock fixed at 1700000000, so expected lines can be built with
 * format_log_line. Read ends are non-blocking so a drain returns what has been written so far
 * instead of waiting. The last tests cover writes from several threads and installing the facility
 * as the process-wide log sink.
 */
#include "platform/shell/log_facility.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using halven::log::Level;
using halven::shell::LogFacility;
using halven::shell::LogSettings;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A private folder, a pipe standing in for standard output and a fixed clock.
class LogFacilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/halven-log-test.XXXXXX";
        // mkdtemp rewrites the template in place with the folder it made.
        folder_ = mkdtemp(tmpl);
        ASSERT_EQ(pipe(out_), 0);
        ASSERT_EQ(pipe(err_), 0);
        // Non-blocking read ends let drain stop with EAGAIN once the pipe is empty.
        fcntl(out_[0], F_SETFL, O_NONBLOCK);
        fcntl(err_[0], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        // A test that closes an end itself sets it to -1, so it is not closed twice.
        for (int fd : {out_[0], out_[1], err_[0], err_[1]}) {
            if (fd >= 0) close(fd);
        }
        fs::remove_all(folder_);
    }
    // Level Info is the threshold, so Debug and Trace are dropped; the file name with a space
    // checks that such names work.
    std::unique_ptr<LogFacility> open(std::uint64_t limit = 40000) {
        auto facility =
            LogFacility::open(LogSettings{folder_ / "state" / "app", "Product Name.log", limit, Level::Info},
                              LogFacility::Targets{out_[1], err_[1]}, [] { return std::time_t{1700000000}; });
        // On failure the error text is shown and nullptr is returned, so callers stop at
        // ASSERT_TRUE.
        EXPECT_TRUE(facility) << (facility ? "" : facility.error());
        return facility ? std::move(*facility) : nullptr;
    }
    fs::path log_path() const { return folder_ / "state" / "app" / "Product Name.log"; }
    std::string drain(int fd) {
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    void write_file(std::size_t bytes) {
        // Puts a file of the given size where the facility will open its log, to test what opening
        // does with it.
        fs::create_directories(log_path().parent_path());
        std::ofstream(log_path(), std::ios::binary) << std::string(bytes, 'x');
    }

    fs::path folder_;
    int out_[2] = {-1, -1};
    int err_[2] = {-1, -1};
};

// The line is 40 bytes of frame plus the target and the message; this builds a message that
// makes the whole line exactly `total` bytes long under target "t".
std::string message_for_line_of(std::size_t total) {
    // The frame is measured from the formatter itself, so the sum always matches; total must be at
    // least the frame or the subtraction wraps.
    const std::size_t frame = halven::shell::format_log_line(0, Level::Info, "t", "").size();
    return std::string(total - frame, 'm');
}

}  // namespace

TEST(LogLineFormat, LinesCarryUtcDateTimeTargetAndLevelInBrackets) {
    struct Case {
        std::time_t when;
        Level level;
        const char* target;
        const char* message;
        const char* line;
    };
    const Case cases[] = {
        {1700000000, Level::Info, "zezodov_lib", "backend is ready",
         "[2023-11-14][22:13:20][zezodov_lib][INFO] backend is ready\n"},
        {0, Level::Error, "t", "", "[1970-01-01][00:00:00][t][ERROR] \n"},
        {951868799, Level::Warn, "webview:f@a.js:1:2", "x\n", "[2000-02-29][23:59:59][webview:f@a.js:1:2][WARN] x\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(halven::shell::format_log_line(c.when, c.level, c.target, c.message), c.line);
    }
}

TEST(LogLineFormat, TimeStampsAreUtcWhateverTheLocalZone) {
    setenv("TZ", "Etc/GMT-2", 1);  // UTC+2
    tzset();
    // 21:30 UTC is 23:30 local time in UTC+2.
    EXPECT_EQ(halven::shell::format_log_line(1700083800, Level::Info, "t", "m"), "[2023-11-15][21:30:00][t][INFO] m\n");
    unsetenv("TZ");
    tzset();
}

TEST_F(LogFacilityTest, EveryRecordGoesToStandardOutputAndTheFileInOrder) {
    auto log = open();
    ASSERT_TRUE(log);
    log->write(Level::Info, "a", "one");
    log->write(Level::Error, "b", "two");
    const std::string expected = "[2023-11-14][22:13:20][a][INFO] one\n[2023-11-14][22:13:20][b][ERROR] two\n";
    EXPECT_EQ(drain(out_[0]), expected);
    EXPECT_EQ(read_file(log_path()), expected);
}

TEST_F(LogFacilityTest, DebugAndTraceRecordsAppearOnNeitherTarget) {
    auto log = open();
    ASSERT_TRUE(log);
    log->write(Level::Debug, "a", "dropped");
    log->write(Level::Trace, "a", "dropped");
    EXPECT_EQ(drain(out_[0]), "");
    EXPECT_EQ(read_file(log_path()), "");
}

TEST_F(LogFacilityTest, OpeningAFileAtOrOverTheLimitBeginsItAnewAndOneJustBelowIsKept) {
    struct Case {
        std::size_t existing;
        std::size_t after_open;
    };
    // At 40000 and 50000 the file is at or over the limit and starts empty; 39999 is kept; an
    // empty file stays empty. Each loop pass drops the previous facility before opening again.
    for (const Case c : {Case{40000, 0}, Case{50000, 0}, Case{39999, 39999}, Case{0, 0}}) {
        write_file(c.existing);
        auto log = open();
        ASSERT_TRUE(log);
        EXPECT_EQ(fs::file_size(log_path()), c.after_open) << "existing " << c.existing;
    }
}

TEST_F(LogFacilityTest, ARecordThatWouldPassTheLimitStartsAFreshFile) {
    // 39999 bytes plus any non-empty line passes 40000, so the write starts the file over and only
    // the new line remains.
    write_file(39999);
    auto log = open();
    ASSERT_TRUE(log);
    log->write(Level::Info, "t", "m");
    const std::string line = halven::shell::format_log_line(1700000000, Level::Info, "t", "m");
    EXPECT_EQ(read_file(log_path()), line);
}

TEST_F(LogFacilityTest, AFileMayReachTheLimitExactlyWithoutRotating) {
    // 39900 plus a line of exactly 100 bytes lands on 40000, which is allowed; the next line would
    // pass it, so the file restarts.
    write_file(39900);
    auto log = open();
    ASSERT_TRUE(log);
    log->write(Level::Info, "t", message_for_line_of(100));
    EXPECT_EQ(fs::file_size(log_path()), 40000u);
    log->write(Level::Info, "t", "next");
    EXPECT_EQ(read_file(log_path()), halven::shell::format_log_line(1700000000, Level::Info, "t", "next"));
}

TEST_F(LogFacilityTest, ARecordLongerThanTheLimitIsWrittenWholeIntoAnEmptyFile) {
    // A 250-byte line into an empty file with a limit of 100 is written whole, not cut; the next
    // write finds the file over the limit and restarts it.
    auto log = open(100);
    ASSERT_TRUE(log);
    const std::string message = message_for_line_of(250);
    log->write(Level::Info, "t", message);
    EXPECT_EQ(fs::file_size(log_path()), 250u);
    log->write(Level::Info, "t", "x");
    EXPECT_EQ(read_file(log_path()), halven::shell::format_log_line(1700000000, Level::Info, "t", "x"));
}

TEST_F(LogFacilityTest, AClosedStandardOutputLosesTheRecordThereReportsItAndKeepsTheFile) {
    // With SIGPIPE ignored, writing to the pipe with no reader fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);  // as the application does at start
    auto log = open();
    ASSERT_TRUE(log);
    close(out_[0]);
    out_[0] = -1;
    log->write(Level::Info, "t", "kept");
    const std::string line = halven::shell::format_log_line(1700000000, Level::Info, "t", "kept");
    EXPECT_EQ(read_file(log_path()), line);
    const std::string report = drain(err_[0]);
    // The report on standard error names the lost target and carries the lost line.
    EXPECT_NE(report.find("standard output"), std::string::npos) << report;
    EXPECT_NE(report.find(line), std::string::npos) << report;
}

TEST_F(LogFacilityTest, AnUncreatableFolderIsAnErrorNamingIt) {
    // A plain file where a folder is needed makes creating the folder below it fail.
    std::ofstream(folder_ / "file") << "x";
    auto facility = LogFacility::open(LogSettings{folder_ / "file" / "sub", "a.log", 40000, Level::Info},
                                      LogFacility::Targets{out_[1], err_[1]}, [] { return std::time_t{0}; });
    ASSERT_FALSE(facility);
    EXPECT_NE(facility.error().find((folder_ / "file" / "sub").string()), std::string::npos) << facility.error();
}

TEST_F(LogFacilityTest, RecordsFromManyThreadsNeverMixWithinALine) {
    auto log = open(1u << 30);
    ASSERT_TRUE(log);
    // Standard output here is a pipe nobody reads in time: send it to the file target's twin.
    int devnull = ::open("/dev/null", O_WRONLY);
    auto quiet = LogFacility::open(LogSettings{folder_ / "many", "m.log", 1u << 30, Level::Info},
                                   LogFacility::Targets{devnull, err_[1]}, [] { return std::time_t{1700000000}; });
    ASSERT_TRUE(quiet);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                (*quiet)->write(Level::Info, "t" + std::to_string(t), std::string(300, char('a' + t)));
        });
    }
    for (auto& thread : threads) thread.join();
    close(devnull);
    std::ifstream in(folder_ / "many" / "m.log");
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // The first "] " follows the level bracket, because the earlier brackets meet as "][", so
        // the rest of the line is the message alone.
        const auto at = line.find("] ");
        ASSERT_NE(at, std::string::npos);
        const std::string body = line.substr(at + 2);
        ASSERT_EQ(body.size(), 300u);
        // Eight threads write 200 lines of 300 copies of one letter each; a body of mixed letters
        // means two writes interleaved.
        EXPECT_EQ(body, std::string(300, body[0])) << line;
    }
    EXPECT_EQ(lines, 8 * 200);
}

TEST_F(LogFacilityTest, InstallingMakesItTheProcessWideSinkAndUninstallingRestoresTheFormer) {
    std::vector<std::string> captured;
    halven::log::set_sink([&](Level, std::string_view, std::string_view m) { captured.emplace_back(m); });
    {
        auto log = open();
        ASSERT_TRUE(log);
        log->install();
        halven::log::info("t", "to the facility");
    }
    halven::log::info("t", "to the former sink");
    halven::log::set_sink(nullptr);
    EXPECT_EQ(captured, std::vector<std::string>{"to the former sink"});
    EXPECT_EQ(read_file(log_path()), halven::shell::format_log_line(1700000000, Level::Info, "t", "to the facility"));
}
