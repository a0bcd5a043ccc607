// One instance per user: the first launch listens on a local socket, later launches hand their
// arguments and working folder to it and end.
//
// The socket lives in the user's private runtime folder when there is one, so no other user can
// reach it or plant one in its place; both ends check that the peer runs as our own user.
#pragma once

#include "platform/base/expected.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace halven::shell {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

// "<runtime dir or /tmp>/<identifier with '.' and '-' as '_'>_si.sock".
std::filesystem::path single_instance_socket_path(const std::string& identifier, const char* runtime_dir);

class SingleInstance {
public:
    enum class Role { Primary, HandedOver };
    using Callback = std::function<void(SecondLaunch)>;

    // Hands `launch` to a running instance of the same user (Role::HandedOver), or becomes the
    // primary and calls `on_launch` on the listener thread for every later launch.
    static halven::Expected<std::unique_ptr<SingleInstance>, std::string> acquire(std::filesystem::path socket_path,
                                                                                const SecondLaunch& launch,
                                                                                Callback on_launch, Role& role);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    SingleInstance(std::filesystem::path path, int listen_fd, Callback callback);
    void serve();

    std::filesystem::path path_;
    int listen_fd_;
    int wake_fds_[2] = {-1, -1};
    Callback callback_;
    std::thread listener_;
};

// The wire form of a launch: JSON {"args": [...], "cwd": "..."}.
std::string encode_launch(const SecondLaunch& launch);
halven::Expected<SecondLaunch, std::string> decode_launch(std::string_view text);

}  // namespace halven::shell
