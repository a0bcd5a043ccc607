// One instance per user: the first launch listens on a local socket, later launches hand their
// arguments and working folder to it and end.
//
// A launch counts as handed over only when the primary answers that it has taken it; a primary
// that is ending stops listening first, so a launch made meanwhile waits for its lock and runs
// in its place rather than being lost.
//
// The socket lives in the user's private runtime folder when there is one, else in a folder of
// our own under /tmp, so no other user can reach it or plant one in its place; both ends check
// that the peer runs as our own user. A lock file beside the socket, held by the primary for its
// life, makes sure that no launch becomes a second primary while one runs, even when the socket
// cannot be used.
#pragma once

#include "platform/base/expected.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halven::shell {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

// The folder of the rendezvous: `runtime_dir` when it is set and not empty, else
// "<tmp>/<identifier>-<euid>", made with mode 0700 when missing and refused when it is a link, not
// a folder, or someone else's (a folder of ours that others may enter is closed to them).
halven::Expected<std::filesystem::path, std::string> rendezvous_folder(const std::string& identifier,
                                                                       const char* runtime_dir,
                                                                       const std::filesystem::path& tmp = "/tmp");

// "<folder>/<identifier with '.' and '-' as '_'>_si.sock".
std::filesystem::path single_instance_socket_path(const std::filesystem::path& folder, const std::string& identifier);

class SingleInstance {
public:
    enum class Role { Primary, HandedOver };
    using Callback = std::function<void(SecondLaunch)>;

    // Hands `launch` to a running instance of the same user (Role::HandedOver), or becomes the
    // primary and calls `on_launch` on the listener thread for every later launch. An error means
    // that a primary runs (or may run) but cannot be reached: the launch must not go on.
    // A primary that cannot listen (something not ours holds the socket's place) still holds the
    // lock, so later launches fail rather than run beside it; problem() then says why.
    static halven::Expected<std::unique_ptr<SingleInstance>, std::string> acquire(std::filesystem::path socket_path,
                                                                                  const SecondLaunch& launch,
                                                                                  Callback on_launch, Role& role);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Closes the listener and removes the socket file, keeping the lock until destruction: from
    // here on no launch is taken, and each one waits to become the primary once we are gone.
    // Idempotent; any thread but the listener's.
    void stop_taking_launches();

    const std::filesystem::path& path() const { return path_; }
    const std::optional<std::string>& problem() const { return problem_; }

private:
    SingleInstance(std::filesystem::path path, int lock_fd, int listen_fd, Callback callback);
    void serve();

    std::filesystem::path path_;
    int lock_fd_;
    int listen_fd_;
    std::optional<std::string> problem_;
    int wake_fds_[2] = {-1, -1};
    Callback callback_;
    std::mutex stop_mutex_;
    std::mutex taking_mutex_;
    bool stopping_ = false;  // under taking_mutex_
    std::thread listener_;
};

// The wire form of a launch: JSON {"args": [...], "cwd": "..."}.
std::string encode_launch(const SecondLaunch& launch);
halven::Expected<SecondLaunch, std::string> decode_launch(std::string_view text);

}  // namespace halven::shell
