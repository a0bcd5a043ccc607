// The application's start and end under awkward timing, in a real shell under Xvfb: a second
// launch that arrives before or inside the first's setup, an exit request that arrives after
// the event loop has ended, and launches that arrive while the running instance ends. Each case runs shell_race_app in
// a process of its own with private folders and reads what it reports, its log file and its status.
#include "tests/core/child_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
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

TEST(EndRace, TwoLaunchesAsTheWindowClosesAreNeitherLostNorFailed) {
    // Each round: a running instance whose main window closes while two launches come to it.
    // "hold" has read both launches when its window closes, with its main thread still busy, so
    // the close comes first; "free" closes it as soon as it has accepted one, racing them. Each
    // launch must either be handled by an instance that runs (its window work done) or run as
    // the one new instance; none fails, and none ends as handed over while nothing took it.
    struct Plan {
        const char* name;
        int rounds;
    };
    for (const Plan plan : {Plan{"hold", 5}, Plan{"free", 9}}) {
        int handled_by_closing = 0, handed_to_new = 0, new_primaries = 0, lost = 0, failed = 0;
        for (int round = 1; round <= plan.rounds; ++round) {
            const std::string where = std::string(plan.name) + " round " + std::to_string(round);
            const fs::path root = private_folders();
            const auto env = environment_of(root);
            auto start = [&](const std::string& role, const std::string& tag) {
                return std::make_unique<ChildProcess>(std::vector<std::string>{SHELL_RACE_APP, "closing", role, tag},
                                                      env);
            };
            auto closing = start(plan.name, "P");
            ASSERT_EQ(closing->read_line(), "primary P") << where;
            if (std::string(plan.name) == "hold") {
                ASSERT_EQ(closing->read_line(), "held") << where;
            }
            std::vector<std::pair<std::string, std::unique_ptr<ChildProcess>>> launches;
            for (const char* tag : {"L1", "L2"}) launches.emplace_back(tag, start("later", tag));

            std::set<std::string> handled;
            while (auto line = closing->read_line()) {
                if (line->rfind("handled ", 0) == 0) handled.insert(line->substr(8));
            }
            EXPECT_EQ(closing->wait(), 0) << where;
            handled_by_closing += static_cast<int>(handled.size());

            std::unique_ptr<ChildProcess> primary;
            std::vector<std::string> handed;
            for (auto& [tag, process] : launches) {
                const auto first = process->read_line();
                if (first == "primary " + tag) {
                    ++new_primaries;
                    if (primary) ADD_FAILURE() << where << ": " << tag << " runs beside another new instance";
                    primary = std::move(process);
                    continue;
                }
                const int status = process->wait();
                if (status != 0) {
                    ++failed;
                    ADD_FAILURE() << where << ": " << tag << " failed with status " << status
                                  << " (its first line: " << first.value_or("none") << ")";
                } else {
                    handed.push_back(tag);
                }
            }
            for (const auto& tag : handed) {
                if (handled.count(tag)) continue;
                bool found = false;
                while (primary && !found) {
                    auto line = primary->read_line();
                    if (!line) break;
                    found = *line == "handled " + tag;
                }
                if (found) {
                    ++handed_to_new;
                } else {
                    ++lost;
                    ADD_FAILURE() << where << ": " << tag << " ended with status 0 and no instance handled it"
                                  << (primary ? "" : "; nothing runs");
                }
            }
            if (std::string(plan.name) == "hold") {
                EXPECT_TRUE(primary) << where << ": the window closed before either launch was taken, yet none runs";
            }
            primary.reset();
            std::error_code ec;
            fs::remove_all(root, ec);
        }
        std::printf(
            "%s: %d rounds, launches handled by the closing instance %d, new instances %d, handed to the new "
            "instance %d, lost %d, failed %d\n",
            plan.name, plan.rounds, handled_by_closing, new_primaries, handed_to_new, lost, failed);
    }
}

}  // namespace
