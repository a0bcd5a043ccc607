// Companion processes: programs shipped beside our own executable, started with pipes on all
// three standard streams. Their output arrives line by line, and their end once, as events on a
// bounded channel of one; two reader threads and a waiter thread feed it.
#pragma once

#include "platform/base/expected.hpp"
#include "platform/shell/bounded_channel.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halven::shell {

struct CommandEvent {
    enum class Kind { Stdout, Stderr, Error, Terminated };
    Kind kind = Kind::Stdout;
    std::vector<std::uint8_t> line;  // Stdout / Stderr: one line with its line end
    std::string error;               // Error: why a stream could not be read
    std::optional<int> code;         // Terminated: exit code, when it exited
    std::optional<int> signal;       // Terminated: signal number, when one ended it
};

using CommandEvents = BoundedChannel<CommandEvent>;

// The running child. Dropping it closes our end of the child's standard input; it does not stop
// the child.
class Child {
public:
    Child(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
    pid_t pid() const { return pid_; }
    bool write_stdin(const void* data, std::size_t size);
    bool kill(int signal);

private:
    pid_t pid_;
    int stdin_fd_;
};

struct Spawned {
    std::shared_ptr<CommandEvents> events;
    std::unique_ptr<Child> child;
};

class Command {
public:
    // The program named `name` in the folder that holds our own executable. Fails when that
    // folder cannot be determined; the program's existence is only checked when it starts.
    static halven::Expected<Command, std::string> sidecar(const std::string& name);
    explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

    Command& arg(std::string value);
    Command& args(std::vector<std::string> values);
    Command& env(std::string key, std::string value);

    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }

    // Starts the program with our environment plus the variables set here, in our working folder.
    halven::Expected<Spawned, std::string> spawn() const;

private:
    std::filesystem::path program_;
    std::vector<std::string> args_;
    std::map<std::string, std::string> env_;
};

// The folder of the running executable (from /proc/self/exe).
halven::Expected<std::filesystem::path, std::string> current_executable_folder();

// The termination details for a log line: "3 (signal: none)", "none (signal: 9)".
std::string describe_termination(const CommandEvent& event);

}  // namespace halven::shell
