/*
 * Starts a program with its stdin, stdout and stderr on pipes and turns its output and its end
 * into a stream of events. Command gathers the program path, arguments and environment overrides;
 * spawn launches it and returns the shared events object together with a Child that holds the pid
 * and the stdin write end. Two reader threads send the output lines, and a detached waiter reaps
 * the child, joins both readers, sends Terminated and closes the events, so Terminated is the last
 * event. describe_termination formats that end as text.
 */
#include "platform/shell/child_process.hpp"

#include "platform/base/ignored_signals.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace halven::shell {
namespace {

// -1 marks an end that is not open.
struct Pipe {
    int read = -1;
    int write = -1;
};

halven::Expected<Pipe, std::string> make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps the parent's ends out of any spawned program; the dup2 actions give the
    // child its 0, 1 and 2 without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return halven::Unexpected(std::string("pipe: ") + std::strerror(errno));
    return Pipe{fds[0], fds[1]};
}

// Resets fd to -1, so closing the same end twice does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads fd to its end and sends each line (with its "\n") as an event; a last line without a
// line end is sent as it is.
void read_lines(int fd, CommandEvent::Kind kind, const std::shared_ptr<CommandEvents>& events) {
    // Holds an unfinished line across reads: the reads "ab" and "c\nd" give one event "abc\n",
    // then "d" at the end.
    std::vector<std::uint8_t> pending;
    std::uint8_t buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read error sends an Error event and stops reading; bytes already pending are still
        // sent after the loop.
        if (n < 0) {
            if (errno == EINTR) continue;
            CommandEvent event;
            event.kind = CommandEvent::Kind::Error;
            event.error = std::strerror(errno);
            events->send(std::move(event));
            break;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            pending.push_back(buffer[i]);
            if (buffer[i] == '\n') {
                CommandEvent event;
                event.kind = kind;
                event.line = std::move(pending);
                pending.clear();
                events->send(std::move(event));
            }
        }
    }
    if (!pending.empty()) {
        CommandEvent event;
        event.kind = kind;
        event.line = std::move(pending);
        events->send(std::move(event));
    }
    ::close(fd);
}

}  // namespace

// Closes only the stdin write end, which gives the child end-of-file on stdin; the process itself
// is neither signalled nor waited for here, since the waiter thread reaps it.
Child::~Child() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

// Loops because write may take only part of the data; EINTR is retried, and any other error
// returns false, possibly after some bytes were written.
bool Child::write_stdin(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(stdin_fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Child::kill(int signal) { return ::kill(pid_, signal) == 0; }

halven::Expected<std::filesystem::path, std::string> current_executable_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return halven::Unexpected("unable to determine the current executable: " + ec.message());
    return exe.parent_path();
}

// The program beside the running executable: with /opt/x/app running, "helper" gives
// /opt/x/helper.
halven::Expected<Command, std::string> Command::sidecar(const std::string& name) {
    HALVEN_TRY(folder, current_executable_folder());
    return Command(folder / name);
}

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

Command& Command::args(std::vector<std::string> values) {
    for (auto& v : values) args_.push_back(std::move(v));
    return *this;
}

Command& Command::env(std::string key, std::string value) {
    // A later call with the same key replaces the earlier value.
    env_[std::move(key)] = std::move(value);
    return *this;
}

halven::Expected<Spawned, std::string> Command::spawn() const {
    auto in = make_pipe();
    if (!in) return halven::Unexpected(in.error());
    auto out = make_pipe();
    if (!out) {
        close_fd(in->read), close_fd(in->write);
        return halven::Unexpected(out.error());
    }
    auto err = make_pipe();
    if (!err) {
        close_fd(in->read), close_fd(in->write), close_fd(out->read), close_fd(out->write);
        return halven::Unexpected(err.error());
    }

    std::vector<std::string> argv_text;
    argv_text.push_back(program_.string());
    argv_text.insert(argv_text.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The inherited environment minus the overridden keys, then the overrides, so each key appears
    // once; an entry without '=' is kept as it is.
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos && env_.count(std::string(entry.substr(0, eq)))) continue;
        env_text.emplace_back(entry);
    }
    for (const auto& [k, v] : env_) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in->read, 0);
    posix_spawn_file_actions_adddup2(&actions, out->write, 1);
    posix_spawn_file_actions_adddup2(&actions, err->write, 2);
    // The child starts with default signal dispositions even though we ignore some.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    halven::default_write_signals(attr);

    pid_t pid = -1;
    // posix_spawn takes the path as given, without a PATH search, and returns its error number
    // rather than setting errno, hence strerror(rc).
    int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends are closed in the parent whatever the result; an open stdout or stderr
    // write end here would keep the readers from ever seeing end-of-file.
    close_fd(in->read);
    close_fd(out->write);
    close_fd(err->write);
    if (rc != 0) {
        close_fd(in->write), close_fd(out->read), close_fd(err->read);
        return halven::Unexpected(program_.string() + ": " + std::strerror(rc));
    }

    auto events = std::make_shared<CommandEvents>();
    // The readers run while the child runs, so a child writing much output is not stalled by a
    // full pipe.
    std::thread out_reader(read_lines, out->read, CommandEvent::Kind::Stdout, events);
    std::thread err_reader(read_lines, err->read, CommandEvent::Kind::Stderr, events);
    // The waiter reports the end only after both streams are drained, so no line of the child
    // arrives after its termination.
    std::thread([pid, events, out_reader = std::move(out_reader), err_reader = std::move(err_reader)]() mutable {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        out_reader.join();
        err_reader.join();
        CommandEvent event;
        event.kind = CommandEvent::Kind::Terminated;
        // When waitpid fails, Terminated carries neither a code nor a signal.
        if (r == pid) {
            if (WIFEXITED(status)) event.code = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) event.signal = WTERMSIG(status);
        }
        events->send(std::move(event));
        // Closed after Terminated, so receivers get the end of the stream only after it.
        events->close();
    }).detach();

    // The stdout and stderr read ends now belong to the reader threads, which close them; the
    // Child keeps only the stdin write end.
    return Spawned{events, std::make_unique<Child>(pid, in->write)};
}

// Exit code 0 gives "0 (signal: none)"; a child killed by signal 9 gives "none (signal: 9)".
std::string describe_termination(const CommandEvent& event) {
    std::string text = event.code ? std::to_string(*event.code) : "none";
    text += " (signal: ";
    text += event.signal ? std::to_string(*event.signal) : "none";
    text += ")";
    return text;
}

}  // namespace halven::shell
