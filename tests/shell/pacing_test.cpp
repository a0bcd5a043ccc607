// The shell hands an event over once every listening page has run it, so that a producer that
// waits for the hand-over (the status forwarder) is paced by the slowest page instead of piling
// scripts up in the web views. Runs shell_pacing_app in a process of its own under Xvfb and reads
// what it reports.
#include "tests/core/child_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using halven::test::ChildProcess;

TEST(EventPacing, AnEventIsHandedOverOnceEveryPageHasRunItAndAClosingWindowOrTheEndNeverHoldsItUp) {
    const fs::path root = halven::test::private_dir();
    for (const char* d : {"home", "config", "state", "runtime"}) fs::create_directories(root / d);
    ::chmod((root / "runtime").c_str(), 0700);
    ChildProcess process({SHELL_PACING_APP},
                         {"HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                          "XDG_STATE_HOME=" + (root / "state").string(),
                          "XDG_RUNTIME_DIR=" + (root / "runtime").string(), "NO_AT_BRIDGE=1"},
                         false);
    std::vector<std::string> lines;
    while (auto line = process.read_line()) lines.push_back(*line);
    const int status = process.wait();
    std::error_code ec;
    fs::remove_all(root, ec);

    std::string all;
    for (const auto& l : lines) all += l + "\n";
    auto value_of = [&](const std::string& prefix) -> std::string {
        auto it =
            std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        return it == lines.end() ? "(missing)" : it->substr(prefix.size());
    };

    EXPECT_EQ(value_of("handed over with no page listening: "), "yes") << all;
    // 3 s of a page that takes 1.5 s an event: two hand-overs at most, and a little to spare;
    // a shell that hands over when the script is only queued counts thousands.
    const std::string busy = value_of("handed over while a page was busy: ");
    ASSERT_NE(busy, "(missing)") << all;
    EXPECT_LE(std::stoul(busy), 4u) << all;
    EXPECT_EQ(value_of("handed over once the busy window closed: "), "yes") << all;
    EXPECT_EQ(value_of("handed over with one page: "), "2000 of 2000") << all;
    // Every event reached the quick page, in order.
    const std::string report = value_of("the quick page ran ");
    const std::string ran = report.substr(0, report.find(' '));
    EXPECT_EQ(report, ran + " of " + ran + " events, in order: yes") << all;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ending with an event still with the page"), lines.end()) << all;
    EXPECT_EQ(status, 0) << all;
}

}  // namespace
