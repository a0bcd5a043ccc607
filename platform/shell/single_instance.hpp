// One instance per user: the first launch listens on a local socket, later launches hand their
// arguments and working folder to it and end.
//
// A launch counts as handed over only when the primary answers that it has taken it, and the
// application says so only once it has carried the launch out while it is not ending. A launch
// that is not taken waits for the lock and runs in the primary's place once it is gone, or hands
// over to the instance that has taken its place meanwhile. The primary reads every connection
// side by side, each within its own time, so that connections that send nothing cannot keep a
// launch out.
//
// The socket lives in the user's private runtime folder when there is one, else in a folder of
// our own under /tmp, so no other user can reach it or plant one in its place; both ends check
// that the peer runs as our own user. A lock file beside the socket, held by the primary for its
// life, makes sure that no launch becomes a second primary while one runs, even when the socket
// cannot be used.
#pragma once

#include "platform/base/expected.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

struct LaunchTaking;

// A launch that the primary has read, waiting for its answer. Copies share the one answer. The
// launch counts as handed over once take() has said so; when every copy has gone without it, or
// the primary stops taking launches first, its connection closes without an answer and it waits
// for our lock.
class LaunchAnswer {
public:
    // Any thread. Tells the launch that it was taken, unless this instance has begun to stop
    // taking launches or the launch has given up; true when it was told (and on later calls).
    bool take() const;
    // Whether this instance still takes launches; a later take() may yet fail.
    bool open() const;

private:
    friend class SingleInstance;
    struct Pending;
    explicit LaunchAnswer(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
    std::shared_ptr<Pending> pending_;
};

class SingleInstance {
public:
    enum class Role { Primary, HandedOver };
    // Called on the listener thread with each launch it has read; the launch is answered
    // through `answer` (without a callback, each one is taken as soon as it is read).
    using Callback = std::function<void(SecondLaunch launch, LaunchAnswer answer)>;

    // Hands `launch` to a running instance of the same user (Role::HandedOver), or becomes the
    // primary and calls `on_launch` for every later launch. An error means that a primary runs
    // (or may run) but did not take the launch in time: the launch must not go on.
    // A primary that cannot listen (something not ours holds the socket's place) still holds the
    // lock, so later launches fail rather than run beside it; problem() then says why.
    static halven::Expected<std::unique_ptr<SingleInstance>, std::string> acquire(std::filesystem::path socket_path,
                                                                                  const SecondLaunch& launch,
                                                                                  Callback on_launch, Role& role);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Closes the listener and removes the socket file, keeping the lock until destruction: from
    // here on no launch is taken, launches read and not yet taken are told at once that they were
    // not, and each one waits to become the primary once we are gone.
    // Idempotent; any thread but the listener's.
    void stop_taking_launches();

    const std::filesystem::path& path() const { return path_; }
    const std::optional<std::string>& problem() const { return problem_; }

private:
    SingleInstance(std::filesystem::path path, int lock_fd, int listen_fd, Callback callback);
    void serve();
    void hand_on(int fd, std::string_view message);

    std::filesystem::path path_;
    int lock_fd_;
    int listen_fd_;
    std::optional<std::string> problem_;
    int wake_fds_[2] = {-1, -1};
    Callback callback_;
    std::mutex stop_mutex_;
    std::shared_ptr<LaunchTaking> taking_;
    std::thread listener_;
};

// The wire form of a launch: JSON {"args": [...], "cwd": ...}, sent whole, after which the
// launcher closes its side for writing. Each argument and the folder is a JSON text when its
// bytes are UTF-8, else {"bytes": "<base64 of the bytes>"}. The primary answers with one byte, or closes without one
// when it does not take the launch.
inline constexpr char kLaunchTaken = 'k';
// Let go before it was read, while the primary had more connections than it reads at once.
inline constexpr char kLaunchBusy = 'b';
std::string encode_launch(const SecondLaunch& launch);
halven::Expected<SecondLaunch, std::string> decode_launch(std::string_view text);

}  // namespace halven::shell
