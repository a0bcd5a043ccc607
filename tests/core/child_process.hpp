// A process started by a test, stopped (SIGKILL) and reaped when the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace halven::test {

class ChildProcess {
public:
    // Starts `argv` with `extra_env` ("NAME=value") added to this process's environment; its
    // standard output comes to read_line(), its standard error is dropped when `quiet`.
    ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {}, bool quiet = true) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (auto& e : extra_env) env.push_back(e);
        std::vector<char*> envp, args;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        out_ = ::fdopen(out[0], "r");
    }
    ~ChildProcess() {
        if (!pid_exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_) std::fclose(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output without its line feed; nullopt at its end.
    std::optional<std::string> read_line() {
        std::string line;
        int c;
        while ((c = std::fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (c == EOF && line.empty()) return std::nullopt;
        return line;
    }

    // The exit status once the process has ended on its own.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool pid_exited_ = false;
    FILE* out_ = nullptr;
};

// A fresh private folder under the system's temporary folder.
inline std::string private_dir() {
    std::string pattern = "/tmp/halven-core-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

// The scripted grpc++ server of these tests, started and listening.
struct ScriptedApiServer {
    ChildProcess process{{CORE_TEST_SERVER}};
    std::string endpoint;
    ScriptedApiServer() {
        auto line = process.read_line();
        if (!line || line->rfind("port ", 0) != 0) throw std::runtime_error("core_test_server did not start");
        endpoint = "http://127.0.0.1:" + line->substr(5);
    }
};

}  // namespace halven::test
