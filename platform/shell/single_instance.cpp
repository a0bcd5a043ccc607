#include "platform/shell/single_instance.hpp"

#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace halven::shell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "halven_shell::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;
// How long a launch waits for a running instance to take it, or to end and leave it the lock.
// It covers a primary that is still starting (its setup runs before it takes launches) or one
// that is ending, followed by the start of the launch that takes its place.
constexpr milliseconds kPatience{10000};
// How long the primary gives each connection to send its whole launch; a launcher sends it as
// soon as it is connected.
constexpr milliseconds kReadLimit{2000};
// Connections read at once. A new one past that lets go of the one that has waited longest,
// telling it to try again, so that connections that send nothing take descriptors and memory
// within bounds and can hold a launch back by a retry at most.
constexpr std::size_t kMaxReading = 32;
// Launches read and waiting for the application to take them; past that a launch is told to
// try again.
constexpr std::size_t kMaxWaiting = 16;
// Out of descriptors with nothing of ours to let go: accepting waits this long.
constexpr milliseconds kAcceptPause{100};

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

int millis_until(Clock::time_point when) {
    const auto left = std::chrono::ceil<milliseconds>(when - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Sends one byte without waiting: the peer's buffer is empty, or the peer has gone.
bool send_answer(int fd, char answer) {
    ssize_t n;
    do {
        n = ::send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 1;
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

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            text += k <= n ? kBase64[(group >> (18 - 6 * k)) & 0x3f] : '=';
        }
    }
    return text;
}

// The bytes of `text` when it is base64 in its canonical form (RFC 4648: padded, nothing but its
// alphabet, the unused bits zero); anything else is refused rather than guessed at.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        std::size_t padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const bool at_end = i + 4 == text.size();
            if (c == '=' && at_end && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                ++padding;
                group <<= 6;
                continue;
            }
            const char* found = c == '\0' || padding > 0 ? nullptr : std::strchr(kBase64, c);
            if (!found) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(found - kBase64);
        }
        // The bits past the last whole byte must be zero.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) return std::nullopt;
        for (std::size_t k = 0; k < 3 - padding; ++k) bytes += static_cast<char>((group >> (16 - 8 * k)) & 0xff);
    }
    return bytes;
}

// The arguments and the folder are the bytes that the system gave. UTF-8 text is written as a
// JSON text, as it always was, so that a running instance of an earlier build still reads such
// a launch; other bytes, which a JSON text cannot hold, as {"bytes": base64}.
nlohmann::json bytes_to_json(const std::string& bytes) {
    if (halven::is_valid_utf8(bytes)) return bytes;
    return nlohmann::json{{"bytes", base64_encode(bytes)}};
}

std::optional<std::string> bytes_from_json(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto bytes = value.find("bytes");
    if (bytes == value.end() || !bytes->is_string()) return std::nullopt;
    return base64_decode(bytes->get_ref<const std::string&>());
}

}  // namespace

std::string encode_launch(const SecondLaunch& launch) {
    nlohmann::json args = nlohmann::json::array();
    for (const auto& a : launch.args) args.push_back(bytes_to_json(a));
    return nlohmann::json{{"args", std::move(args)}, {"cwd", bytes_to_json(launch.cwd)}}.dump();
}

halven::Expected<SecondLaunch, std::string> decode_launch(std::string_view text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return halven::Unexpected(std::string("not a JSON object"));
    SecondLaunch launch;
    auto args = json.find("args");
    auto cwd = json.find("cwd");
    if (args == json.end() || !args->is_array()) return halven::Unexpected(std::string("missing args"));
    if (cwd == json.end()) return halven::Unexpected(std::string("missing cwd"));
    for (const auto& a : *args) {
        auto bytes = bytes_from_json(a);
        if (!bytes) return halven::Unexpected(std::string("an argument is neither text nor bytes"));
        launch.args.push_back(std::move(*bytes));
    }
    auto folder = bytes_from_json(*cwd);
    if (!folder) return halven::Unexpected(std::string("the folder is neither text nor bytes"));
    launch.cwd = std::move(*folder);
    return launch;
}

namespace {

enum class Reach { HandedOver, NobodyListens, Busy, NotTaken, NotAnswered, Failed };

// One attempt to hand `launch` to a primary listening at `address`, waiting for its answer until
// `deadline`.
Reach hand_over(const sockaddr_un& address, const std::filesystem::path& path, const SecondLaunch& launch,
                Clock::time_point deadline, std::string& error) {
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return Reach::Failed;
    }
    // Bounds the connection (a full queue of connections waits) and the sending.
    const int left = std::max(1, millis_until(deadline));
    timeval tv{left / 1000, (left % 1000) * 1000};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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
    // A primary that closes on us while we send answers nothing below.
    send_all(client, encode_launch(launch));
    ::shutdown(client, SHUT_WR);
    // The primary answers once its application has carried the launch out, which may wait for
    // its start to finish.
    char answer = 0;
    ssize_t n = -1;
    for (;;) {
        pollfd fd{client, POLLIN, 0};
        int ready = ::poll(&fd, 1, millis_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        n = ::recv(client, &answer, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
    }
    ::close(client);
    if (n == 1 && answer == kLaunchTaken) return Reach::HandedOver;
    if (n == 1 && answer == kLaunchBusy) {
        error = "the instance at " + path.string() + " is too busy to read the launch";
        return Reach::Busy;
    }
    if (n < 0 && Clock::now() >= deadline) {
        error = "the instance at " + path.string() + " did not answer";
        return Reach::NotAnswered;
    }
    error = "the instance at " + path.string() + " did not take the launch";
    return Reach::NotTaken;
}

// What tells one socket file from the next bound at the same place: an instance that takes over
// binds a socket of its own.
struct SocketFile {
    dev_t device;
    ino_t inode;
    timespec changed;
    bool operator==(const SocketFile& other) const {
        return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

std::optional<SocketFile> socket_file_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return SocketFile{st.st_dev, st.st_ino, st.st_ctim};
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
    const auto deadline = Clock::now() + kPatience;
    std::string error;
    // The socket of an instance that had the launch and did not take it: it is ending (or one
    // that never answers), and sending the launch again would only repeat it there. The launch
    // waits for its lock, or goes to the instance that has bound a socket of its own meanwhile.
    std::optional<SocketFile> passed_over;
    for (;;) {
        const auto before = socket_file_at(socket_path);
        if (!before || before != passed_over) {
            switch (hand_over(address, socket_path, launch, deadline, error)) {
                case Reach::HandedOver:
                    ::close(lock_fd);
                    role = Role::HandedOver;
                    return std::unique_ptr<SingleInstance>();
                case Reach::NotTaken:
                case Reach::NotAnswered:
                    // Only when the socket had, before and after, the place that we reached.
                    if (before && socket_file_at(socket_path) == before) passed_over = before;
                    break;
                case Reach::Busy:
                case Reach::Failed:
                    break;
                case Reach::NobodyListens:
                    error.clear();
                    break;
            }
        }
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int lock_error = errno;
            ::close(lock_fd);
            return halven::Unexpected("unable to lock " + lock_path.string() + ": " + std::strerror(lock_error));
        }
        if (Clock::now() >= deadline) {
            ::close(lock_fd);
            if (error.empty()) error = "nothing answers at " + socket_path.string();
            return halven::Unexpected("another instance is running but cannot be reached: " + error);
        }
        std::this_thread::sleep_for(milliseconds(20));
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
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return cannot_listen(errno);
    mode_t old_mask = ::umask(0077);
    int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int listen_error = bound != 0 ? errno : 0;
    ::umask(old_mask);
    if (bound == 0 && ::listen(listener, 64) != 0) listen_error = errno;
    if (listen_error != 0) {
        ::close(listener);
        return cannot_listen(listen_error);
    }
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(std::move(socket_path), lock_fd, listener, std::move(on_launch)));
}

// Shared by the listener and every launch waiting for its answer, which may outlive the instance.
struct LaunchTaking {
    std::mutex mutex;
    bool stopping = false;
    std::set<int> waiting;  // the connections of launches handed on and not answered yet
};

struct LaunchAnswer::Pending {
    Pending(std::shared_ptr<LaunchTaking> t, int descriptor) : taking(std::move(t)), fd(descriptor) {}
    ~Pending() {
        std::lock_guard lock(taking->mutex);
        taking->waiting.erase(fd);
        ::close(fd);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    std::shared_ptr<LaunchTaking> taking;
    const int fd;
    bool told = false;  // under taking->mutex
};

bool LaunchAnswer::take() const {
    if (!pending_) return false;
    Pending& pending = *pending_;
    std::lock_guard lock(pending.taking->mutex);
    if (!pending.told && !pending.taking->stopping) pending.told = send_answer(pending.fd, kLaunchTaken);
    return pending.told;
}

bool LaunchAnswer::open() const {
    if (!pending_) return false;
    std::lock_guard lock(pending_->taking->mutex);
    return !pending_->taking->stopping;
}

SingleInstance::SingleInstance(std::filesystem::path path, int lock_fd, int listen_fd, Callback callback)
    : path_(std::move(path)),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      callback_(std::move(callback)),
      taking_(std::make_shared<LaunchTaking>()) {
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
        // Once this is set no launch is taken: one that is being taken finishes first. Launches
        // handed on and not yet taken learn at once that they were not; their descriptors stay
        // with their answers, which close them.
        std::lock_guard taking(taking_->mutex);
        if (taking_->stopping) return;
        taking_->stopping = true;
        for (int fd : taking_->waiting) ::shutdown(fd, SHUT_RDWR);
    }
    if (wake_fds_[1] >= 0) {
        char byte = 1;
        (void)!::write(wake_fds_[1], &byte, 1);
    }
    if (listener_.joinable()) listener_.join();
    // Launches still queued on the socket are refused when it closes, and the ones being read
    // were closed by the listener: each goes on to wait for our lock. The socket file is ours to
    // remove: only the holder of the lock binds it.
    if (listen_fd_ >= 0) {
        ::close(std::exchange(listen_fd_, -1));
        ::unlink(path_.c_str());
    }
}

namespace {

// A connection being read, with the time by which its launch must have come whole.
struct Reading {
    int fd;
    Clock::time_point deadline;
    std::string message;
};

enum class Read { More, Whole, Broken };

// Reads what has come so far; whole at the end of the sender's writing.
Read read_available(Reading& reading) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(reading.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::Broken;
        if (n == 0) return Read::Whole;
        if (reading.message.size() + static_cast<std::size_t>(n) > kMaxMessage) return Read::Broken;
        reading.message.append(buffer, static_cast<std::size_t>(n));
    }
}

void let_go(int fd, bool busy) {
    if (busy) send_answer(fd, kLaunchBusy);
    ::close(fd);
}

}  // namespace

void SingleInstance::hand_on(int fd, std::string_view message) {
    auto decoded = decode_launch(message);
    if (!decoded) {
        // A connection that closes without a word is no launch to report.
        if (!message.empty()) halven::log::warn(kTarget, "ignored a malformed launch message: " + decoded.error());
        ::close(fd);
        return;
    }
    LaunchAnswer answer(std::make_shared<LaunchAnswer::Pending>(taking_, fd));
    {
        std::lock_guard lock(taking_->mutex);
        // Stopping: the launch is closed on with no answer when `answer` goes.
        if (taking_->stopping) return;
        if (taking_->waiting.size() >= kMaxWaiting) {
            send_answer(fd, kLaunchBusy);
            return;
        }
        taking_->waiting.insert(fd);
    }
    if (callback_) {
        callback_(std::move(*decoded), std::move(answer));
    } else {
        answer.take();
    }
}

void SingleInstance::serve() {
    // Oldest first: the one let go when there are too many is the one that has waited longest.
    std::deque<Reading> reading;
    Clock::time_point accept_again{};
    std::vector<pollfd> fds;
    for (;;) {
        auto now = Clock::now();
        while (true) {
            auto late =
                std::find_if(reading.begin(), reading.end(), [&](const Reading& r) { return r.deadline <= now; });
            if (late == reading.end()) break;
            let_go(late->fd, true);
            reading.erase(late);
        }
        const bool accepting = now >= accept_again;
        fds.clear();
        fds.push_back({wake_fds_[0], POLLIN, 0});
        fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
        Clock::time_point next = accepting ? Clock::time_point::max() : accept_again;
        for (const auto& r : reading) {
            fds.push_back({r.fd, POLLIN, 0});
            next = std::min(next, r.deadline);
        }
        const int timeout = next == Clock::time_point::max() ? -1 : millis_until(next);
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;

        // Each connection read as far as it has come, so none holds up another.
        for (std::size_t i = reading.size(); i-- > 0;) {
            if (!fds[i + 2].revents) continue;
            const Read state = read_available(reading[i]);
            if (state == Read::More) continue;
            Reading done = std::move(reading[i]);
            reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
            if (state == Read::Whole) {
                hand_on(done.fd, done.message);
            } else {
                ::close(done.fd);
            }
        }

        if (!(fds[1].revents & POLLIN)) continue;
        now = Clock::now();
        // What is queued now, a bounded number at a time, so that the connections being read
        // are polled again between them.
        for (std::size_t taken = 0; taken < kMaxReading; ++taken) {
            int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: ours that has waited longest makes room, else accepting
                    // waits a moment rather than spinning on the queued connection.
                    if (!reading.empty()) {
                        let_go(reading.front().fd, true);
                        reading.pop_front();
                        continue;
                    }
                    accept_again = now + kAcceptPause;
                }
                break;
            }
            if (!peer_is_us(peer)) {
                halven::log::warn(kTarget, "refused a launch from another user");
                ::close(peer);
                continue;
            }
            if (reading.size() >= kMaxReading) {
                let_go(reading.front().fd, true);
                reading.pop_front();
            }
            // A launcher sends its launch as soon as it is connected: it is often here already.
            Reading fresh{peer, now + kReadLimit, {}};
            const Read state = read_available(fresh);
            if (state == Read::Whole) {
                hand_on(fresh.fd, fresh.message);
            } else if (state == Read::Broken) {
                ::close(fresh.fd);
            } else {
                reading.push_back(std::move(fresh));
            }
        }
    }
    // Launches being read are closed on unanswered: each waits for our lock.
    for (const auto& r : reading) ::close(r.fd);
}

}  // namespace halven::shell
