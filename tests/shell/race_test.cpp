// The application's start and end under awkward timing, in a real shell under Xvfb: a second
// launch that arrives before or inside the first's setup, an exit request that arrives after
// the event loop has ended, and launches that arrive while the running instance ends. Each case runs shell_race_app in
// a process of its own with private folders and reads what it reports, its log file and its status.
#include "tests/core/child_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using halven::test::ChildProcess;

struct Outcome {
    std::vector<std::string> lines;
    std::string log;
    int status = -1;
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::size_t count_prefix(const std::string& prefix) const {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
};

// Private home, config, state and runtime folders, and the environment that points at them.
fs::path private_folders() {
    const fs::path root = halven::test::private_dir();
    for (const char* d : {"home", "config", "state", "runtime"}) fs::create_directories(root / d);
    ::chmod((root / "runtime").c_str(), 0700);
    return root;
}

std::vector<std::string> environment_of(const fs::path& root) {
    return {"HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_STATE_HOME=" + (root / "state").string(), "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
            "NO_AT_BRIDGE=1"};
}

Outcome run_case(const std::string& which) {
    const fs::path root = private_folders();
    ChildProcess process({SHELL_RACE_APP, which}, environment_of(root), false);
    Outcome run;
    while (auto line = process.read_line()) run.lines.push_back(*line);
    run.status = process.wait();
    std::ifstream log(root / "state" / "com.halvencontrol.zezodov" / "HALVEN Zezodov.log");
    std::stringstream text;
    text << log.rdbuf();
    run.log = text.str();
    std::error_code ec;
    fs::remove_all(root, ec);
    return run;
}

std::string joined(const Outcome& run) {
    std::string all;
    for (const auto& l : run.lines) all += l + "\n";
    return all + "--- log ---\n" + run.log;
}

TEST(StartUpRace, ASecondLaunchBeforeOrInsideSetupBringsTheOneWindowForwardWithoutAFalseError) {
    for (const std::string which : {"launch-before-loop", "launch-in-setup"}) {
        Outcome run = run_case(which);
        EXPECT_TRUE(run.has("second launch handed over: yes")) << which << "\n" << joined(run);
        EXPECT_TRUE(run.has("setup returned")) << which << "\n" << joined(run);
        EXPECT_TRUE(run.has("main window: yes")) << which << "\n" << joined(run);
        EXPECT_EQ(run.log.find("Failed to create main window"), std::string::npos) << which << "\n" << joined(run);
        EXPECT_EQ(run.status, 0) << which << "\n" << joined(run);
    }
}

TEST(EndRace, AnExitRequestAfterTheLoopHasEndedRunsNoSecondEndAndTheStatusStaysZero) {
    Outcome run = run_case("exit-after-loop");
    EXPECT_TRUE(run.has("late request returned")) << joined(run);
    EXPECT_EQ(run.count_prefix("exit hook "), 1u) << joined(run);
    EXPECT_EQ(run.status, 0) << joined(run);
}

TEST(EndRace, ALaunchWhileTheInstanceEndsIsNotLostButRunsInItsPlace) {
    // Each round launches once the running instance has begun to end; that launch must become
    // the next running instance rather than hand over to the one that is going away.
    const fs::path root = private_folders();
    const auto env = environment_of(root);
    constexpr int kRounds = 15;
    auto start = [&] {
        return std::make_unique<ChildProcess>(std::vector<std::string>{SHELL_RACE_APP, "slow-end"}, env);
    };
    std::unique_ptr<ChildProcess> current;
    int remained = 0;
    for (int round = 1; round <= kRounds; ++round) {
        if (!current) {
            // The last round's launch was lost: begin again with a new first instance.
            current = start();
            ASSERT_EQ(current->read_line(), "primary") << "round " << round;
        }
        ASSERT_EQ(current->read_line(), "ending") << "round " << round;
        auto next = start();
        const auto first = next->read_line();
        EXPECT_EQ(current->wait(), 0) << "round " << round;
        current.reset();
        if (first == "primary") {
            ++remained;
            current = std::move(next);
        } else {
            EXPECT_EQ(next->wait(), 0) << "round " << round;
            ADD_FAILURE() << "round " << round << ": the launch during the end did not run (its first line: "
                          << first.value_or("none, it ended") << ")";
        }
    }
    EXPECT_EQ(remained, kRounds) << "rounds out of " << kRounds << " with an instance remaining";
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
