// own_user_bench <gRPC port of a running halven-cli>: times connections of this process's user
// to the port, each one new, from connect to the end of the answer to one GetTags call sent
// whole with the connection (what a client pays before the port has served it), in three turns
// that take their places in each round one after the other:
//   quiet     another user leaves the port alone;
//   held_200  another user holds 200 connections to the port open;
//   flood     another user opens and closes connections to the port as fast as it can.
// Another user's connections are made by a child that takes uid 65534 first, which needs root.
// Prints each turn's median per round, the connections the flood made, and, last, the ratio line
// (the medians of held_200 and of flood over that of quiet).
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kOtherUser = 65534;
constexpr int kHeld = 200;
constexpr int kRounds = 5;
constexpr int kConnections = 300;   // timed in each turn of each round
constexpr int kFloodSeconds = 120;  // the flood ends by itself after this, whatever happens

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "own_user_bench: %s\n", what.c_str());
    std::exit(1);
}

sockaddr_in port_address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int connect_to(const sockaddr_in& a) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One whole GetTags call as a client sends it on a new connection: the preface, its settings,
// the request's header and its empty message.
std::string get_tags_call() {
    auto frame = [](uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
        std::string f;
        for (int shift : {16, 8, 0}) f.push_back(static_cast<char>(payload.size() >> shift));
        f.push_back(static_cast<char>(type));
        f.push_back(static_cast<char>(flags));
        for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
        return f + payload;
    };
    auto field = [](const std::string& name, const std::string& value) {
        return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
    };
    std::string header = field(":method", "POST") + field(":scheme", "http") +
                         field(":path", "/halven.cli.Config/GetTags") + field(":authority", "halven-cli") +
                         field("content-type", "application/grpc") + field("te", "trailers");
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, "") + frame(1, 0x4, 1, header) +
           frame(0, 0x1, 1, std::string(5, '\0'));
}

// Reads frames until the call's stream ends with its trailers; false when the connection ends
// or stalls first.
bool read_answer(int fd) {
    std::string in;
    for (;;) {
        size_t at = 0;
        while (in.size() - at >= 9) {
            auto byte = [&](size_t i) { return static_cast<uint8_t>(in[at + i]); };
            size_t length = (size_t{byte(0)} << 16) | (size_t{byte(1)} << 8) | byte(2);
            uint8_t type = byte(3), flags = byte(4);
            uint32_t stream =
                ((uint32_t{byte(5)} & 0x7f) << 24) | (uint32_t{byte(6)} << 16) | (uint32_t{byte(7)} << 8) | byte(8);
            if (in.size() - at < 9 + length) break;
            if (stream == 1 && type == 1 && (flags & 0x1)) return true;
            at += 9 + length;
        }
        in.erase(0, at);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        std::array<char, 16384> buf;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return false;
        in.append(buf.data(), static_cast<size_t>(n));
    }
}

// Milliseconds for one connection of this user to be served one call.
double one_connection(const sockaddr_in& a, const std::string& call) {
    auto start = Clock::now();
    int fd = connect_to(a);
    if (fd < 0) fail("cannot connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size())) fail("cannot send");
    if (!read_answer(fd)) fail("no answer to GetTags on a connection of halven-cli's own user");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(fd);
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A child of uid 65534 that runs `work` with the reading end of a pipe: the parent's end closing
// is its sign to stop. It writes one 64-bit count to `result` when it is done.
struct OtherUser {
    pid_t pid = -1;
    int stop_w = -1;
    int result_r = -1;

    template <class Work>
    OtherUser(Work work) {
        int stop[2], result[2];
        if (::pipe(stop) != 0 || ::pipe(result) != 0) fail("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(stop[1]);
            ::close(result[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
                ::_exit(1);
            uint64_t count = work(stop[0], result[1]);
            ssize_t w = ::write(result[1], &count, sizeof count);
            ::_exit(w == sizeof count ? 0 : 1);
        }
        ::close(stop[0]);
        ::close(result[1]);
        stop_w = stop[1];
        result_r = result[0];
    }
    // Waits until the child has written its first count (it is ready), or fails.
    uint64_t read_count() {
        uint64_t n = 0;
        if (::read(result_r, &n, sizeof n) != sizeof n) fail("the other user's child failed");
        return n;
    }
    uint64_t stop() {
        ::close(stop_w);
        uint64_t n = read_count();
        ::close(result_r);
        ::waitpid(pid, nullptr, 0);
        return n;
    }
};

bool told_to_stop(int stop_r) {
    pollfd p{stop_r, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: own_user_bench <port>");
    if (::geteuid() != 0) {
        std::printf("own_user_bench: only root can make another user's connections\n");
        std::printf("users ratio held_200=n/a flood=n/a\n");
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const sockaddr_in port = port_address(std::atoi(argv[1]));
    const std::string call = get_tags_call();
    for (int i = 0; i < 50; ++i) one_connection(port, call);  // warm

    auto turn = [&] {
        std::vector<double> times;
        for (int i = 0; i < kConnections; ++i) times.push_back(one_connection(port, call));
        return median(times);
    };
    std::vector<double> quiet, held, flood;
    uint64_t flooded = 0;
    for (int round = 0; round < kRounds; ++round) {
        quiet.push_back(turn());

        OtherUser holder([&](int stop_r, int result_w) -> uint64_t {
            std::vector<int> fds;
            for (int i = 0; i < kHeld; ++i) {
                int fd = connect_to(port);
                if (fd < 0) break;
                fds.push_back(fd);
            }
            uint64_t ready = fds.size();
            if (::write(result_w, &ready, sizeof ready) != sizeof ready) return 0;
            char c;
            while (::read(stop_r, &c, 1) > 0) {
            }
            return fds.size();
        });
        if (holder.read_count() != kHeld) fail("the other user could not open its connections");
        held.push_back(turn());
        holder.stop();

        OtherUser flooder([&](int stop_r, int result_w) -> uint64_t {
            uint64_t ready = 0;
            if (::write(result_w, &ready, sizeof ready) != sizeof ready) return 0;
            uint64_t n = 0;
            auto end = Clock::now() + std::chrono::seconds(kFloodSeconds);
            while (Clock::now() < end && !(n % 32 == 0 && told_to_stop(stop_r))) {
                int fd = connect_to(port);
                if (fd >= 0) {
                    ::close(fd);
                    ++n;
                }
            }
            return n;
        });
        flooder.read_count();
        flood.push_back(turn());
        flooded += flooder.stop();

        std::printf("round %d: quiet=%.3f ms held_200=%.3f ms flood=%.3f ms (median of %d connections each)\n",
                    round + 1, quiet.back(), held.back(), flood.back(), kConnections);
    }
    const double q = median(quiet), h = median(held), f = median(flood);
    std::printf("own_connection_ms quiet=%.3f held_200=%.3f flood=%.3f\n", q, h, f);
    std::printf("flood_connections=%llu (another user's, each refused)\n", static_cast<unsigned long long>(flooded));
    std::printf("users ratio held_200=%.2f flood=%.2f\n", h / q, f / q);
    return 0;
}
