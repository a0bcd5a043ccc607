/*
 * Starts halven-cli from the directory of the running executable as a child process and watches it
 * from its own thread until it exits. start_beside_self picks a loopback port, builds the argument
 * and environment arrays, spawns the child and returns an ApiProcess whose endpoint() names that
 * address. The waiter thread and the destructor share the heap-allocated Child: the destructor
 * sets stopping before sending SIGTERM, so the waiter reports only exits the child made on its
 * own.
 */
#include "src/invoke/api_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/base/ignored_signals.hpp"

extern char** environ;

namespace halven::invoke {

// Kept behind a unique_ptr so its address stays fixed when ApiProcess is moved, since the waiter
// thread holds a raw pointer to it.
struct ApiProcess::Child {
    pid_t pid = -1;
    std::atomic<bool> stopping{false};
    std::thread waiter;
};

// Binding to port 0 (the zeroed sin_port) lets the kernel pick a free port, which getsockname then
// reads back; a failure at any step leaves the 8800 fallback.
unsigned short find_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 8800;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned short port = 8800;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 128) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

Expected<ApiProcess, std::string> ApiProcess::start_beside_self(std::function<void(int)> on_exit) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Unexpected("Unable to locate HALVEN API process: " + error.message());
    std::string program = (self.parent_path() / "halven-cli").string();
    std::string address = "127.0.0.1:" + std::to_string(find_free_port());

    std::vector<std::string> env_texts;
    for (char** e = environ; *e; ++e) {
        // Every inherited NO_COLOR entry is dropped (9 is the length of "NO_COLOR="), so the
        // appended NO_COLOR=1 is the only one the child sees.
        if (std::strncmp(*e, "NO_COLOR=", 9) != 0) env_texts.emplace_back(*e);
    }
    env_texts.emplace_back("NO_COLOR=1");
    std::vector<char*> envp;
    // envp and argv point into these strings, which must stay alive until posix_spawn has
    // returned.
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string arg0 = program, arg1 = "api", arg2 = "--grpc-addr";
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), address.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // halven-cli starts with the default dispositions of the signals that we ignore, as the
    // application starts it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    default_write_signals(attr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno, hence rc is what goes
    // to strerror.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return Unexpected("Unable to spawn HALVEN API process: " + std::string(std::strerror(rc)) + " (os error " +
                          std::to_string(rc) + ")");
    }

    ApiProcess process;
    process.endpoint_ = "http://" + address;
    process.child_ = std::make_unique<Child>();
    process.child_->pid = pid;
    Child* child = process.child_.get();
    child->waiter = std::thread([child, on_exit = std::move(on_exit)] {
        int status = 0;
        // waitpid is retried only when a signal interrupts it; any other failure ends the loop
        // with status still 0.
        while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!child->stopping.load()) on_exit(status);
    });
    return process;
}

ApiProcess::ApiProcess(ApiProcess&& other) noexcept
    : endpoint_(std::move(other.endpoint_)), child_(std::move(other.child_)) {}

// A moved-from object has no Child and does nothing; the join waits for the waiter thread, and so
// for the child to exit after SIGTERM.
ApiProcess::~ApiProcess() {
    if (!child_) return;
    child_->stopping.store(true);
    ::kill(child_->pid, SIGTERM);
    if (child_->waiter.joinable()) child_->waiter.join();
}

}  // namespace halven::invoke
