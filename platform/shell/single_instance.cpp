#include "platform/shell/single_instance.hpp"

#include "platform/base/log.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

namespace halven::shell {
namespace {

constexpr std::string_view kTarget = "halven_shell::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kPeerTimeoutMs = 3000;
// The primary's answer once it has read a launch and will carry it out. Without it the launch
// has not been taken: an instance that is ending may still accept and close.
constexpr char kTaken = 'k';

bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

void set_timeouts(int fd) {
    timeval tv{kPeerTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

halven::Expected<std::filesystem::path, std::string> rendezvous_folder(const std::string& identifier,
                                                                       const char* runtime_dir,
                                                                       const std::filesystem::path& tmp) {
    if (runtime_dir && *runtime_dir) return std::filesystem::path(runtime_dir);
    // /tmp is everybody's: the name can be taken by anyone first, so what is found there is ours
    // only when lstat says so.
    const std::filesystem::path folder = tmp / (identifier + "-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return halven::Unexpected("unable to create " + folder.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return halven::Unexpected(folder.string() + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return halven::Unexpected(folder.string() + " is a link, not a folder of ours");
    if (!S_ISDIR(st.st_mode)) return halven::Unexpected(folder.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) return halven::Unexpected(folder.string() + " belongs to another user");
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return halven::Unexpected("unable to close " + folder.string() + " to others: " + std::strerror(errno));
    }
    return folder;
}

std::filesystem::path single_instance_socket_path(const std::filesystem::path& folder, const std::string& identifier) {
    std::string name = identifier;
    for (char& c : name) {
        if (c == '.' || c == '-') c = '_';
    }
    return folder / (name + "_si.sock");
}

std::string encode_launch(const SecondLaunch& launch) {
    return nlohmann::json{{"args", launch.args}, {"cwd", launch.cwd}}.dump();
}

halven::Expected<SecondLaunch, std::string> decode_launch(std::string_view text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return halven::Unexpected(std::string("not a JSON object"));
    SecondLaunch launch;
    auto args = json.find("args");
    auto cwd = json.find("cwd");
    if (args == json.end() || !args->is_array()) return halven::Unexpected(std::string("missing args"));
    if (cwd == json.end() || !cwd->is_string()) return halven::Unexpected(std::string("missing cwd"));
    for (const auto& a : *args) {
        if (!a.is_string()) return halven::Unexpected(std::string("an argument is not a string"));
        launch.args.push_back(a.get<std::string>());
    }
    launch.cwd = cwd->get<std::string>();
    return launch;
}

namespace {

enum class Reach { HandedOver, NobodyListens, NotTaken, Failed };

// One attempt to hand `launch` to a primary listening at `address`.
Reach hand_over(const sockaddr_un& address, const std::filesystem::path& path, const SecondLaunch& launch,
                std::string& error) {
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return Reach::Failed;
    }
    set_timeouts(client);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int connect_error = errno;
        ::close(client);
        if (connect_error == ENOENT || connect_error == ECONNREFUSED) return Reach::NobodyListens;
        error = "unable to reach " + path.string() + ": " + std::strerror(connect_error);
        return Reach::Failed;
    }
    if (!peer_is_us(client)) {
        ::close(client);
        error = "the single-instance socket " + path.string() + " belongs to another user";
        return Reach::Failed;
    }
    send_all(client, encode_launch(launch));
    ::shutdown(client, SHUT_WR);
    // The primary answers once it has read the whole message, bounded by the timeout.
    char answer = 0;
    ssize_t n;
    do {
        n = ::recv(client, &answer, 1, 0);
    } while (n < 0 && errno == EINTR);
    ::close(client);
    if (n == 1 && answer == kTaken) return Reach::HandedOver;
    error = "the instance at " + path.string() + " did not take the launch";
    return Reach::NotTaken;
}

// The lock file beside the socket, opened without following a link and checked to be ours.
halven::Expected<int, std::string> open_lock(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return halven::Unexpected("unable to open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return halven::Unexpected(path.string() + " is not a lock file of ours");
    }
    return fd;
}

}  // namespace

halven::Expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    std::filesystem::path socket_path, const SecondLaunch& launch, Callback on_launch, Role& role) {
    sockaddr_un address{};
    if (!make_address(socket_path, address)) return halven::Unexpected("socket path too long: " + socket_path.string());
    std::filesystem::path lock_path = socket_path;
    lock_path.replace_extension(".lock");
    HALVEN_TRY(lock_fd, open_lock(lock_path));

    // A primary holds the lock from before it listens until it ends: while the lock is taken,
    // keep trying to reach it (it may be just starting, or ending and no longer taking
    // launches), and never become a primary beside it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    std::string error;
    // Once an instance has had the launch and not taken it, it is ending (or one that never
    // answers): sending the launch again would only repeat it there, so only its lock is awaited.
    bool declined = false;
    for (;;) {
        switch (declined ? Reach::NotTaken : hand_over(address, socket_path, launch, error)) {
            case Reach::HandedOver:
                ::close(lock_fd);
                role = Role::HandedOver;
                return std::unique_ptr<SingleInstance>();
            case Reach::Failed:
                break;
            case Reach::NotTaken:
                declined = true;
                break;
            case Reach::NobodyListens:
                error.clear();
                break;
        }
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int lock_error = errno;
            ::close(lock_fd);
            return halven::Unexpected("unable to lock " + lock_path.string() + ": " + std::strerror(lock_error));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(lock_fd);
            if (error.empty()) error = "nothing answers at " + socket_path.string();
            return halven::Unexpected("another instance is running but cannot be reached: " + error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // We are the primary. Whatever is at the socket's place is no listener: a socket of ours is
    // stale; anything else is not ours to remove.
    role = Role::Primary;
    auto without_listener = [&](std::string problem) {
        auto primary = std::unique_ptr<SingleInstance>(new SingleInstance(socket_path, lock_fd, -1, nullptr));
        primary->problem_ = std::move(problem);
        return primary;
    };
    auto cannot_listen = [&](int error) {
        return without_listener("unable to listen on " + socket_path.string() + ": " + std::strerror(error));
    };
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
            return without_listener(socket_path.string() +
                                    " exists and is not our socket; later launches cannot hand over");
        ::unlink(socket_path.c_str());
    }
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return cannot_listen(errno);
    mode_t old_mask = ::umask(0077);
    int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int listen_error = bound != 0 ? errno : 0;
    ::umask(old_mask);
    if (bound == 0 && ::listen(listener, 16) != 0) listen_error = errno;
    if (listen_error != 0) {
        ::close(listener);
        return cannot_listen(listen_error);
    }
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(std::move(socket_path), lock_fd, listener, std::move(on_launch)));
}

SingleInstance::SingleInstance(std::filesystem::path path, int lock_fd, int listen_fd, Callback callback)
    : path_(std::move(path)), lock_fd_(lock_fd), listen_fd_(listen_fd), callback_(std::move(callback)) {
    if (listen_fd_ < 0) return;
    // Without a way to wake the listener it could not be stopped: then there is no listener.
    if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
        const int error = errno;
        wake_fds_[0] = wake_fds_[1] = -1;
        ::close(std::exchange(listen_fd_, -1));
        ::unlink(path_.c_str());
        problem_ = "unable to listen on " + path_.string() + ": " + std::strerror(error);
        return;
    }
    listener_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
    stop_taking_launches();
    if (wake_fds_[0] >= 0) ::close(wake_fds_[0]);
    if (wake_fds_[1] >= 0) ::close(wake_fds_[1]);
    // Last: a later launch may become the primary only once our socket is gone.
    ::close(lock_fd_);
}

void SingleInstance::stop_taking_launches() {
    std::lock_guard lock(stop_mutex_);
    {
        // Once this is set no launch is taken: one that is being taken finishes first.
        std::lock_guard taking(taking_mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    if (wake_fds_[1] >= 0) {
        char byte = 1;
        (void)!::write(wake_fds_[1], &byte, 1);
    }
    if (listener_.joinable()) listener_.join();
    // Launches still queued on the socket are refused when it closes; no launch is answered as
    // taken from here on, so each goes on to wait for our lock. The socket file is ours to
    // remove: only the holder of the lock binds it.
    if (listen_fd_ >= 0) {
        ::close(std::exchange(listen_fd_, -1));
        ::unlink(path_.c_str());
    }
}

namespace {

// The whole message of a launch, read until it closes its side; nothing when it stops sending
// for the timeout, sends too much, or the listener is told to stop meanwhile.
std::optional<std::string> read_launch(int peer, int wake_fd) {
    std::string message;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fds[2] = {{peer, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || fds[1].revents) return std::nullopt;
        ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return message;
        if (message.size() + static_cast<std::size_t>(n) > kMaxMessage) return std::nullopt;
        message.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        if (!peer_is_us(peer)) {
            halven::log::warn(kTarget, "refused a launch from another user");
            ::close(peer);
            continue;
        }
        set_timeouts(peer);
        std::optional<SecondLaunch> launch;
        if (auto message = read_launch(peer, wake_fds_[0])) {
            auto decoded = decode_launch(*message);
            if (decoded) {
                launch = std::move(*decoded);
            } else {
                halven::log::warn(kTarget, "ignored a malformed launch message: " + decoded.error());
            }
        }
        bool stopping = false;
        if (launch) {
            std::lock_guard taking(taking_mutex_);
            stopping = stopping_;
            if (!stopping) {
                if (callback_) callback_(std::move(*launch));
                send_all(peer, std::string_view(&kTaken, 1));
            }
        }
        ::close(peer);
        if (stopping) return;
    }
}

}  // namespace halven::shell
