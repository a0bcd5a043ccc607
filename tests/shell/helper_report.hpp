// What a shell helper application reports: it runs in a process of its own, with a home, config,
// state and runtime folder of its own, and prints one finding a line.
#pragma once

#include "tests/core/child_process.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace halven::test {

struct HelperReport {
    std::vector<std::string> lines;
    int status = -1;

    // Every line, for the message of a failed check.
    std::string all() const {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        return text;
    }
    // The rest of the first line that begins with `prefix`; "(missing)" when there is none.
    std::string value_of(const std::string& prefix) const {
        auto it =
            std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        return it == lines.end() ? "(missing)" : it->substr(prefix.size());
    }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// Runs `program` to its end and reads what it reported.
inline HelperReport run_helper(const std::string& program) {
    namespace fs = std::filesystem;
    const fs::path root = private_dir();
    for (const char* d : {"home", "config", "state", "runtime"}) fs::create_directories(root / d);
    ::chmod((root / "runtime").c_str(), 0700);
    HelperReport report;
    {
        ChildProcess process({program},
                             {"HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                              "XDG_STATE_HOME=" + (root / "state").string(),
                              "XDG_RUNTIME_DIR=" + (root / "runtime").string(), "NO_AT_BRIDGE=1"},
                             false);
        while (auto line = process.read_line()) report.lines.push_back(*line);
        report.status = process.wait();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return report;
}

}  // namespace halven::test
