#include "platform/shell/single_instance.hpp"

#include "platform/base/log.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace halven::shell {
namespace {

constexpr std::string_view kTarget = "halven_shell::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kPeerTimeoutMs = 3000;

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

std::filesystem::path single_instance_socket_path(const std::string& identifier, const char* runtime_dir) {
    std::string name = identifier;
    for (char& c : name) {
        if (c == '.' || c == '-') c = '_';
    }
    name += "_si.sock";
    std::filesystem::path folder = (runtime_dir && *runtime_dir) ? std::filesystem::path(runtime_dir) : "/tmp";
    return folder / name;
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

halven::Expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    std::filesystem::path socket_path, const SecondLaunch& launch, Callback on_launch, Role& role) {
    sockaddr_un address{};
    if (!make_address(socket_path, address)) return halven::Unexpected("socket path too long: " + socket_path.string());

    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return halven::Unexpected(std::string("socket: ") + std::strerror(errno));
    set_timeouts(client);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        if (!peer_is_us(client)) {
            ::close(client);
            return halven::Unexpected("the single-instance socket " + socket_path.string() +
                                      " belongs to another user");
        }
        send_all(client, encode_launch(launch));
        ::shutdown(client, SHUT_WR);
        // Wait for the primary to read the message (it closes), bounded by the timeout.
        char byte;
        while (::recv(client, &byte, 1, 0) > 0) {
        }
        ::close(client);
        role = Role::HandedOver;
        return std::unique_ptr<SingleInstance>();
    }
    int connect_error = errno;
    ::close(client);
    if (connect_error != ENOENT && connect_error != ECONNREFUSED) {
        return halven::Unexpected("unable to reach " + socket_path.string() + ": " + std::strerror(connect_error));
    }

    // Nobody listens: a left-over socket file of ours is stale.
    struct stat st{};
    if (::lstat(socket_path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            return halven::Unexpected(socket_path.string() + " exists and is not our socket");
        }
        ::unlink(socket_path.c_str());
    }
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return halven::Unexpected(std::string("socket: ") + std::strerror(errno));
    mode_t old_mask = ::umask(0077);
    int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0 || ::listen(listener, 16) != 0) {
        int error = bound != 0 ? bind_error : errno;
        ::close(listener);
        return halven::Unexpected("unable to listen on " + socket_path.string() + ": " + std::strerror(error));
    }
    role = Role::Primary;
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(socket_path), listener, std::move(on_launch)));
}

SingleInstance::SingleInstance(std::filesystem::path path, int listen_fd, Callback callback)
    : path_(std::move(path)), listen_fd_(listen_fd), callback_(std::move(callback)) {
    if (::pipe2(wake_fds_, O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
    listener_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
    if (wake_fds_[1] >= 0) {
        char byte = 1;
        (void)!::write(wake_fds_[1], &byte, 1);
    }
    if (listener_.joinable()) listener_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    if (wake_fds_[0] >= 0) ::close(wake_fds_[0]);
    if (wake_fds_[1] >= 0) ::close(wake_fds_[1]);
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        int ready = ::poll(fds, wake_fds_[0] >= 0 ? 2 : 1, -1);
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
        std::string message;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0 || message.size() + static_cast<std::size_t>(n) > kMaxMessage) break;
            message.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(peer);
        auto launch = decode_launch(message);
        if (!launch) {
            halven::log::warn(kTarget, "ignored a malformed launch message: " + launch.error());
            continue;
        }
        if (callback_) callback_(std::move(*launch));
    }
}

}  // namespace halven::shell
