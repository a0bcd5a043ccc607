/*
 * Exercises the single-instance handshake: acquire either makes the caller the primary, which
 * listens on a Unix socket and holds a lock file beside it, or sends the launch (arguments and
 * working folder) to the running primary and reports HandedOver only once that primary answers
 * that it took it. EndingInstance, ReplacedInstance and silent_connection stand in for peers that
 * read and close, decline and then get replaced, or connect and never send. Each fixture test
 * works in its own folder under /tmp, removed afterwards. Socket naming, the choice and ownership
 * checks of the rendezvous folder, and the launch message encoding are also covered.
 */
#include "platform/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using halven::shell::LaunchAnswer;
using halven::shell::SecondLaunch;
using halven::shell::SingleInstance;

namespace {

// Gives every test a fresh folder, so socket and lock paths never collide between tests or between
// runs.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather
        // than a pointer to a literal.
        char tmpl[] = "/tmp/halven-si-test.XXXXXX";
        // The returned pointer aims into tmpl; folder_ copies it before tmpl goes out of scope.
        folder_ = mkdtemp(tmpl);
    }
    // Also removes the sockets and lock files that instances leave behind.
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

// A primary's callback that hands each launch to `received` and takes it; for one launch.
SingleInstance::Callback take_into(std::promise<SecondLaunch>& received) {
    // Captures the promise by reference, so it must outlive the instance. A second set_value would
    // throw, which is why this serves one launch.
    return [&received](SecondLaunch l, LaunchAnswer answer) {
        received.set_value(std::move(l));
        // take() is the answer that lets the sender's acquire return HandedOver; without it the
        // sender waits for the lock instead.
        answer.take();
    };
}

// An instance on its way out, as a launch finds it: it holds the lock and its listener still
// takes connections, reads the launch's message and closes without taking the launch. Then it
// ends (closes its listener, removes the socket and drops the lock, as the process's end does),
// crashes (the same, but the socket file stays), or keeps doing so until it is destroyed.
enum class After { Ends, Crashes, KeepsClosing };

class EndingInstance {
public:
    // The lock is taken before the listener exists, so a launch that reaches the socket always
    // finds the lock held as well.
    EndingInstance(const fs::path& socket_path, After after) : path_(socket_path) {
        fs::path lock_path = socket_path;
        // The lock file sits beside the socket: "e_si.sock" becomes "e_si.lock".
        lock_path.replace_extension(".lock");
        lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path.c_str());
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listen_fd_, 16), 0);
        // The thread captures this, so the destructor must join it before any member goes away.
        thread_ = std::thread([this, after] {
            while (!stop_) {
                int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // accept4 fails once the destructor has shut the listener down, which is how the
                // thread leaves a blocked accept.
                if (peer < 0) return;
                char buffer[4096];
                // Reads the launch to its end and discards it; no byte is ever sent back, so the
                // sender only sees the connection close without the taken answer.
                while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
                }
                // Counted after the message was read in full, so contacts() counts launches that
                // were actually had.
                ++contacts_;
                ::close(peer);
                // Ends behaves like a process exit: listener closed, socket unlinked, lock
                // dropped.
                if (after == After::Ends) return end();
                // Crashes closes the listener and drops the lock but leaves the socket file, so
                // the next acquire meets a file whose connections are refused.
                if (after == After::Crashes) {
                    ::close(std::exchange(listen_fd_, -1));
                    ::close(std::exchange(lock_fd_, -1));
                    return;
                }
            }
        });
    }
    // stop_ is set before the shutdown, so a KeepsClosing loop that wakes from accept also sees
    // that it must leave.
    ~EndingInstance() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        // Joined before end(), so the thread and the destructor never close the same descriptor.
        thread_.join();
        // end() is repeatable because each descriptor is -1 once closed; after Crashes the
        // listener is already -1, so the socket file is not unlinked here.
        end();
    }
    // Read from the test thread while the listener thread writes it, hence the atomic.
    int contacts() const { return contacts_; }

private:
    void end() {
        if (listen_fd_ >= 0) {
            ::close(std::exchange(listen_fd_, -1));
            ::unlink(path_.c_str());
        }
        if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
    }
    fs::path path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    // Set only by the destructor; the listener thread checks it between connections.
    std::atomic<bool> stop_{false};
    std::atomic<int> contacts_{0};
    std::thread thread_;
};

// A connection to `path` that sends nothing; -1 when it cannot be made within 2 s.
int silent_connection(const fs::path& path) {
    // SO_SNDTIMEO also bounds a blocking connect on a Unix socket, so a listener whose queue is
    // full makes this return -1 after about 2 s instead of hanging.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Two seconds, zero microseconds.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // Refused, timed-out and missing-socket cases all end here with the descriptor closed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An instance that has a launch and does not take it, as one that is ending does, and is then
// followed by one that takes launches: the lock stays held throughout (by the instance that
// took over), while the socket at `socket_path` is replaced by a new one.
class ReplacedInstance {
public:
    // The lock is held by this object for its whole life, so a launch can never become primary
    // here; it can only be declined or taken.
    explicit ReplacedInstance(const fs::path& socket_path) : path_(socket_path) {
        fs::path lock_path = socket_path;
        lock_path.replace_extension(".lock");
        lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
        // Bound and listening before the thread starts, so a launch made right after construction
        // finds a socket.
        int first = listen_at(path_);
        thread_ = std::thread([this, first] {
            // First phase: one launch is read and closed on without an answer.
            read_one(first, false);
            // The one that takes over listens at a new socket put in the old one's place.
            const fs::path fresh = path_.string() + ".new";
            listen_fd_ = listen_at(fresh);
            ::rename(fresh.c_str(), path_.c_str());
            ::close(first);
            // Second phase: every later launch is taken, until the destructor asks to stop.
            while (read_one(listen_fd_, true)) {
            }
        });
    }
    // Nothing shuts the listener down here; the join returns because read_one polls stop_ every 20
    // ms.
    ~ReplacedInstance() {
        stop_ = true;
        thread_.join();
        // The first listener was already closed by the thread; only the replacement and the lock
        // remain.
        if (listen_fd_ >= 0) ::close(listen_fd_);
        ::close(lock_fd_);
    }
    int declined() const { return declined_; }
    int taken() const { return taken_; }

private:
    // bind fails when the path already exists, which is why the replacement is bound under the
    // ".new" name first.
    static int listen_at(const fs::path& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 16), 0);
        return fd;
    }
    // Reads one launch to its end and answers it, or closes on it; false once told to stop.
    bool read_one(int listener, bool take) {
        // Polls in 20 ms steps rather than blocking in accept, so a stop request is seen without
        // any connection arriving.
        for (;;) {
            pollfd ready{listener, POLLIN, 0};
            if (::poll(&ready, 1, 20) > 0) break;
            if (stop_) return false;
        }
        int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept ends the loop only when stopping; otherwise the caller tries again.
        if (peer < 0) return !stop_;
        char buffer[4096];
        // Reads until the sender's end, so the answer comes only after the whole launch message
        // arrived.
        while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
        }
        // Counted before the answer, which lets the launch return.
        if (take) {
            ++taken_;
            // The answer is the single byte kLaunchTaken. MSG_NOSIGNAL turns a send to a sender
            // that already closed into an error rather than a SIGPIPE that would end the test
            // process.
            EXPECT_EQ(::send(peer, &halven::shell::kLaunchTaken, 1, MSG_NOSIGNAL), 1);
        } else {
            // Declining is closing without sending any byte.
            ++declined_;
        }
        ::close(peer);
        return true;
    }
    fs::path path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> declined_{0};
    std::atomic<int> taken_{0};
    std::thread thread_;
};

}  // namespace

// Dots and dashes in the identifier become underscores and "_si.sock" is appended: "com.a-b.c" in
// "/f" gives "/f/com_a_b_c_si.sock".
TEST(SingleInstanceSocketPath, IsTheIdentifierWithUnderscoresInTheRendezvousFolder) {
    EXPECT_EQ(halven::shell::single_instance_socket_path("/run/user/1000", "com.halvencontrol.zezodov"),
              "/run/user/1000/com_halvencontrol_zezodov_si.sock");
    EXPECT_EQ(halven::shell::single_instance_socket_path("/f", "com.a-b.c"), "/f/com_a_b_c_si.sock");
}

TEST_F(SingleInstanceTest, TheRendezvousFolderIsTheRuntimeFolderElseAPrivateFolderOfOursUnderTmp) {
    using halven::shell::rendezvous_folder;
    // A runtime folder that is set and non-empty is used as given, without creating anything under
    // the temporary base.
    auto runtime = rendezvous_folder("com.x", "/run/user/1000", folder_);
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ(*runtime, "/run/user/1000");

    // The fallback name is the identifier, a dash and the effective user id, under the temporary
    // base.
    const fs::path own = folder_ / ("com.x-" + std::to_string(::geteuid()));
    // Null and empty both count as unset. The second pass finds the folder the first pass made and
    // must accept it rather than refuse it.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        auto made = rendezvous_folder("com.x", unset, folder_);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, own);
        struct stat st {};
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The folder is created for the owner only, mode 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A folder of ours that others may enter is closed.
    ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
    ASSERT_TRUE(rendezvous_folder("com.x", nullptr, folder_));
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, ARendezvousFolderUnderTmpThatIsNotOursIsRefusedAndLeftAlone) {
    const std::string name = "com.x-" + std::to_string(::geteuid());
    const fs::path place = folder_ / name;
    const fs::path elsewhere = folder_ / "elsewhere";
    // The link's target; it staying empty afterwards shows that nothing was created through the
    // link.
    fs::create_directory(elsewhere);
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"another user's folder",
         [&] {
             fs::create_directory(place);
             // Giving the folder to another user id requires the rights to chown, which the
             // process running these cases must have.
             ASSERT_EQ(::chown(place.c_str(), 65534, 65534), 0);
         }},
        {"a link to a folder of ours", [&] { fs::create_directory_symlink(elsewhere, place); }},
        {"a plain file", [&] { std::ofstream(place) << "x"; }},
    };
    for (const auto& c : cases) {
        // lstat looks at the planted entry itself, not at what a link points to, so the mode and
        // owner comparison covers the link case too.
        c.plant();
        struct stat before {};
        ASSERT_EQ(::lstat(place.c_str(), &before), 0) << c.what;
        auto folder = halven::shell::rendezvous_folder("com.x", nullptr, folder_);
        EXPECT_FALSE(folder) << c.what;
        if (!folder) {
            // The refusal message names the offending path.
            EXPECT_NE(folder.error().find(place.string()), std::string::npos) << folder.error();
        }
        struct stat after {};
        ASSERT_EQ(::lstat(place.c_str(), &after), 0) << c.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
        std::error_code ec;
        // remove_all on the link removes only the link, leaving elsewhere as it was.
        fs::remove_all(place, ec);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The arguments and the folder are bytes, as the system gives them: a folder named in Latin-1,
// as older systems name them, or an argument that is no UTF-8 at all is handed over unchanged.
TEST_F(SingleInstanceTest, ALaterLaunchHandsItsArgumentsAndFolderToTheFirstByteForByte) {
    // The cases cover plain Unicode text, Latin-1 bytes, byte sequences that are not UTF-8, an
    // argument with an embedded NUL (built with its length of 3) and an empty argument.
    const std::vector<SecondLaunch> launches = {
        {{"halven-zezodov", "--ignored", "\u00fc"}, "/some/where"},
        {{"halven-zezodov", "caf\xe9"}, "/home/r\xe9sum\xe9s"},
        {{"halven-zezodov", "\xff", "\xc0\x80", "\xed\xa0\x80", std::string("a\0b", 3), ""}, "/\xfe/x"},
    };
    for (std::size_t i = 0; i < launches.size(); ++i) {
        SCOPED_TRACE(i);
        // A separate socket per case; the previous primary is destroyed at the end of each
        // iteration.
        const fs::path path = folder_ / ("app" + std::to_string(i) + "_si.sock");
        std::promise<SecondLaunch> received;
        SingleInstance::Role role;
        // With a callback and no launch of its own, the first acquire becomes the primary and
        // holds an instance.
        auto primary = SingleInstance::acquire(path, {}, take_into(received), role);
        ASSERT_TRUE(primary) << primary.error();
        EXPECT_EQ(role, SingleInstance::Role::Primary);

        SingleInstance::Role second_role;
        // A handed-over launch gets an engaged result holding no instance, which the next check
        // asserts.
        auto handed = SingleInstance::acquire(path, launches[i], nullptr, second_role);
        ASSERT_TRUE(handed) << handed.error();
        EXPECT_EQ(second_role, SingleInstance::Role::HandedOver);
        EXPECT_FALSE(*handed);

        auto future = received.get_future();
        // Bounded wait, so a launch that never arrives fails the case instead of hanging it.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        auto launch = future.get();
        EXPECT_EQ(launch.args, launches[i].args);
        EXPECT_EQ(launch.cwd, launches[i].cwd);
    }
}

TEST_F(SingleInstanceTest, ALaunchCountsAsHandedOverOnlyWhenTheRunningInstanceSaysItTookIt) {
    const fs::path path = folder_ / "e_si.sock";
    struct Case {
        const char* what;
        After after;
        bool becomes_primary;
    };
    const std::vector<Case> cases = {
        // The launch waits for the lock of the instance that is ending and carries on in its place.
        {"an instance that ends after closing on the launch", After::Ends, true},
        // Its socket file stays behind, and is replaced.
        {"an instance that crashes after reading the launch", After::Crashes, true},
        // It never runs beside an instance that holds the lock, nor ends as if handed over.
        {"an instance that keeps closing on every launch", After::KeepsClosing, false},
    };
    for (const auto& c : cases) {
        EndingInstance ending(path, c.after);
        // Starts at a value that the two passing cases must overwrite to Primary.
        SingleInstance::Role role = SingleInstance::Role::HandedOver;
        auto launch = SingleInstance::acquire(path, SecondLaunch{{"late"}, "/"}, nullptr, role);
        // Had once and not taken, the launch is not sent to it again.
        EXPECT_EQ(ending.contacts(), 1) << c.what;
        if (c.becomes_primary) {
            ASSERT_TRUE(launch) << c.what << ": " << launch.error();
            EXPECT_EQ(role, SingleInstance::Role::Primary) << c.what;
            EXPECT_TRUE(*launch) << c.what;
        } else {
            // For KeepsClosing an error is acceptable; claiming either role is not.
            EXPECT_FALSE(launch && role == SingleInstance::Role::HandedOver) << c.what << ": counted as handed over";
            EXPECT_FALSE(launch && role == SingleInstance::Role::Primary) << c.what << ": runs beside the other";
        }
    }
}

TEST_F(SingleInstanceTest, ALaunchIsHandedOverOnlyWhenTheApplicationTakesItBeforeItBeginsToEnd) {
    const fs::path path = folder_ / "a_si.sock";
    enum class Then { Take, Drop, StopFirst };
    struct Case {
        const char* what;
        Then then;
        SingleInstance::Role launch_becomes;
    };
    const std::vector<Case> cases = {
        {"taken", Then::Take, SingleInstance::Role::HandedOver},
        // Not taken: the launch waits for the lock and runs in the primary's place once it is gone.
        {"let go without an answer", Then::Drop, SingleInstance::Role::Primary},
        {"the instance stops taking launches before it is taken", Then::StopFirst, SingleInstance::Role::Primary},
    };
    for (const auto& c : cases) {
        // The callback moves the answer out, so the test decides whether and when the launch is
        // answered.
        std::promise<LaunchAnswer> had;
        SingleInstance::Role role;
        auto primary = SingleInstance::acquire(
            path, {}, [&](SecondLaunch, LaunchAnswer answer) { had.set_value(std::move(answer)); }, role);
        ASSERT_TRUE(primary) << primary.error();
        // Run asynchronously because acquire blocks until the primary answers or the lock comes
        // free.
        auto launch = std::async(std::launch::async, [&] {
            SingleInstance::Role launch_role = SingleInstance::Role::Primary;
            auto result = SingleInstance::acquire(path, SecondLaunch{{"x"}, "/"}, nullptr, launch_role);
            return std::make_pair(std::move(result), launch_role);
        });
        auto answer_future = had.get_future();
        ASSERT_EQ(answer_future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.what;
        std::optional<LaunchAnswer> answer = answer_future.get();
        // Read, and not answered yet: the launch is still waiting.
        EXPECT_EQ(launch.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.what;
        // open() stays true while an answer can still be given.
        EXPECT_TRUE(answer->open()) << c.what;
        switch (c.then) {
            case Then::Take:
                EXPECT_TRUE(answer->take()) << c.what;
                // Repeating take() after a successful take still reports taken.
                EXPECT_TRUE(answer->take()) << c.what << ": a second take says otherwise";
                break;
            case Then::Drop:
                // Destroying the unanswered answer tells the launch that it was not taken.
                answer.reset();
                break;
            case Then::StopFirst:
                (*primary)->stop_taking_launches();
                EXPECT_FALSE(answer->open()) << c.what;
                EXPECT_FALSE(answer->take()) << c.what;
                break;
        }
        if (c.then != Then::Take) {
            // Told that it was not taken, the launch waits for the lock while the primary lives.
            EXPECT_EQ(launch.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << c.what;
            // Destroying the primary's instance frees the lock, which is what lets the launch
            // become primary.
            primary->reset();
        }
        auto [result, launch_role] = launch.get();
        ASSERT_TRUE(result) << c.what << ": " << result.error();
        EXPECT_EQ(launch_role, c.launch_becomes) << c.what;
        // Releases whatever the launch holds, freeing the lock before the next case reuses the
        // same path.
        result->reset();
        primary->reset();
        // An answer kept past its instance says that it was not taken, and nothing else.
        if (answer) {
            // Once its instance is gone, take() reports true only when the launch had already been
            // taken.
            EXPECT_EQ(answer->take(), c.then == Then::Take) << c.what;
        }
    }
}

TEST_F(SingleInstanceTest, TwoLaunchesThatAnEndingInstanceDidNotTakeRunAsOneNewPrimaryAndOneHandedOverToIt) {
    const fs::path path = folder_ / "t_si.sock";
    std::mutex mutex;
    // Both answers are kept unanswered until the instance stops; the mutex is there because the
    // callback runs off the test thread, which is blocked waiting on the future.
    std::vector<LaunchAnswer> had;
    std::promise<void> both;
    SingleInstance::Role role;
    auto ending = SingleInstance::acquire(
        path, {},
        [&](SecondLaunch, LaunchAnswer answer) {
            std::lock_guard lock(mutex);
            had.push_back(std::move(answer));
            // Set once, when the second launch has been read.
            if (had.size() == 2) both.set_value();
        },
        role);
    ASSERT_TRUE(ending) << ending.error();
    auto start = [&](std::string name) {
        // name is captured by value because the task outlives start's parameter; path lives in the
        // test body.
        return std::async(std::launch::async, [&path, name] {
            SingleInstance::Role launch_role = SingleInstance::Role::Primary;
            auto result = SingleInstance::acquire(path, SecondLaunch{{name}, "/"}, nullptr, launch_role);
            return std::make_pair(std::move(result), launch_role);
        });
    };
    auto first = start("a");
    auto second = start("b");
    ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The instance begins to end with both launches read and not taken, then goes.
    (*ending)->stop_taking_launches();
    ending->reset();
    auto [a, a_role] = first.get();
    auto [b, b_role] = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // Exactly one wins the lock and runs; the other hands over to that winner.
    EXPECT_NE(a_role, b_role) << "both launches " << (a_role == SingleInstance::Role::Primary ? "run" : "handed over");
    // Only a primary keeps an instance, so the result is non-empty exactly for the Primary role.
    EXPECT_EQ(!!*a, a_role == SingleInstance::Role::Primary);
    EXPECT_EQ(!!*b, b_role == SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, ALaunchThatAnInstanceDidNotTakeHandsOverToTheOneThatTookItsPlace) {
    const fs::path path = folder_ / "r_si.sock";
    // Its lock is never free, so the launch can only succeed by reaching the replacement socket
    // after the decline.
    ReplacedInstance instances(path);
    SingleInstance::Role role = SingleInstance::Role::Primary;
    auto launch = SingleInstance::acquire(path, SecondLaunch{{"late"}, "/"}, nullptr, role);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(role, SingleInstance::Role::HandedOver);
    // One decline by the first listener, then one take by its replacement.
    EXPECT_EQ(instances.declined(), 1);
    EXPECT_EQ(instances.taken(), 1);
}

TEST_F(SingleInstanceTest, ALaunchIsTakenWhileOtherConnectionsSendNothing) {
    struct Case {
        const char* what;
        int silent;        // opened before the launch and kept open
        bool keep_coming;  // and more opened all the while, the oldest closed past 500
    };
    const std::vector<Case> cases = {
        {"two silent connections", 2, false},
        {"more silent connections than are read at once", 300, false},
        {"silent connections that keep coming", 0, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        const fs::path path = folder_ / ("q" + std::to_string(++round) + "_si.sock");
        std::promise<SecondLaunch> received;
        SingleInstance::Role role;
        auto primary = SingleInstance::acquire(path, {}, take_into(received), role);
        ASSERT_TRUE(primary) << primary.error();

        std::vector<int> silent;
        for (int i = 0; i < c.silent; ++i) {
            // A failure here means the primary stopped accepting before all silent connections
            // were open.
            int fd = silent_connection(path);
            if (fd < 0) {
                ADD_FAILURE() << c.what << ": the instance stopped accepting connections after " << i;
                break;
            }
            silent.push_back(fd);
        }
        std::atomic<bool> flooding{c.keep_coming};
        std::promise<void> flowing;
        // Without keep_coming the flood signals at once and its loop never runs.
        std::thread flood([&] {
            std::deque<int> open;
            bool told = false;
            if (!flooding) {
                told = true;
                flowing.set_value();
            }
            while (flooding) {
                const int fd = silent_connection(path);
                if (fd >= 0) open.push_back(fd);
                // Keeps at most 500 flood connections open by closing the oldest, bounding the
                // descriptors in use.
                if (open.size() > 500) {
                    ::close(open.front());
                    open.pop_front();
                }
                // The launch comes once the flood is under way (or the instance no longer keeps up).
                if (!told && (fd < 0 || open.size() >= 100)) {
                    told = true;
                    flowing.set_value();
                }
            }
            for (int fd : open) ::close(fd);
        });
        flowing.get_future().wait();

        SingleInstance::Role second_role = SingleInstance::Role::Primary;
        // The launch has to be taken while the flood keeps arriving.
        auto handed = SingleInstance::acquire(path, SecondLaunch{{"real"}, "/"}, nullptr, second_role);
        // The flood runs until acquire returns; the join then closes its connections.
        flooding = false;
        flood.join();
        EXPECT_TRUE(handed) << c.what << ": " << (handed ? "" : handed.error());
        EXPECT_EQ(second_role, SingleInstance::Role::HandedOver) << c.what;
        auto future = received.get_future();
        if (handed) {
            ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.what;
            EXPECT_EQ(future.get().args, std::vector<std::string>{"real"}) << c.what;
        }
        for (int fd : silent) ::close(fd);
        // The silent connections are closed first, then the primary is destroyed before the next
        // case.
        primary->reset();
    }
}

TEST_F(SingleInstanceTest, AnInstanceThatStoppedTakingLaunchesLeavesTheNextOneToRunInItsPlace) {
    const fs::path path = folder_ / "s_si.sock";
    std::atomic<int> taken{0};
    SingleInstance::Role role;
    auto ending = SingleInstance::acquire(
        path, {},
        [&](SecondLaunch, LaunchAnswer answer) {
            ++taken;
            answer.take();
        },
        role);
    ASSERT_TRUE(ending) << ending.error();
    (*ending)->stop_taking_launches();
    EXPECT_FALSE(fs::exists(path)) << "the socket is still there";

    // With no socket to reach, the launch waits for the lock.
    auto launch = std::async(std::launch::async, [&] {
        SingleInstance::Role launch_role = SingleInstance::Role::HandedOver;
        auto next = SingleInstance::acquire(path, SecondLaunch{{"late"}, "/"}, nullptr, launch_role);
        return std::make_pair(std::move(next), launch_role);
    });
    // Freeing the lock lets the launch run as primary; the callback is never called, so taken
    // stays 0.
    ending->reset();
    auto [next, launch_role] = launch.get();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(launch_role, SingleInstance::Role::Primary);
    EXPECT_EQ(taken, 0);
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsReplacedByTheNewPrimary) {
    const fs::path path = folder_ / "stale_si.sock";
    {
        // Bound and closed without listening: the file remains but connecting to it is refused.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);  // bound, never listening: connecting is refused
    }
    ASSERT_TRUE(fs::exists(path));
    SingleInstance::Role role;
    // A primary without a callback is accepted here; the stale file is replaced.
    auto primary = SingleInstance::acquire(path, {}, nullptr, role);
    ASSERT_TRUE(primary) << primary.error();
    EXPECT_EQ(role, SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, AForeignFileInTheSocketsPlaceIsReportedAndNoSecondPrimaryRunsBehindTheFirst) {
    const fs::path path = folder_ / "planted_si.sock";
    for (bool foreign_owner : {false, true}) {
        // A regular file in the socket's place; the second pass also gives it to another user id.
        std::ofstream(path) << "not a socket";
        if (foreign_owner) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        SingleInstance::Role role = SingleInstance::Role::HandedOver;
        // The first acquire still becomes primary, reports the problem naming the path and leaves
        // the file where it is.
        auto first = SingleInstance::acquire(path, {}, nullptr, role);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(role, SingleInstance::Role::Primary);
        ASSERT_TRUE((*first)->problem());
        EXPECT_NE((*first)->problem()->find(path.string()), std::string::npos) << *(*first)->problem();
        EXPECT_TRUE(fs::is_regular_file(path));

        // While the first runs, a later launch cannot reach it and must not run beside it.
        SingleInstance::Role second_role = SingleInstance::Role::Primary;
        auto second = SingleInstance::acquire(path, SecondLaunch{{"b"}, "/"}, nullptr, second_role);
        // A failure or a non-primary role is acceptable, so long as it does not run beside the
        // first.
        EXPECT_FALSE(second && second_role == SingleInstance::Role::Primary);

        // Once it has ended, the next launch is the primary again.
        first->reset();
        SingleInstance::Role third_role = SingleInstance::Role::HandedOver;
        auto third = SingleInstance::acquire(path, {}, nullptr, third_role);
        ASSERT_TRUE(third) << third.error();
        EXPECT_EQ(third_role, SingleInstance::Role::Primary);
        EXPECT_TRUE(fs::is_regular_file(path)) << "the foreign file was removed";
        third->reset();
        // Removed so the next pass plants a fresh file.
        fs::remove(path);
    }
}

TEST_F(SingleInstanceTest, MalformedMessagesAreIgnoredAndLaterLaunchesStillArrive) {
    const fs::path path = folder_ / "m_si.sock";
    std::promise<SecondLaunch> received;
    SingleInstance::Role role;
    auto primary = SingleInstance::acquire(path, {}, take_into(received), role);
    ASSERT_TRUE(primary);
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Eleven bytes: the whole message, whose args is a number rather than a list.
        ASSERT_EQ(write(fd, "{\"args\": 5}", 11), 11);
        close(fd);
    }
    SingleInstance::Role second_role;
    // The primary must still be listening after the malformed message for this launch to reach it.
    ASSERT_TRUE(SingleInstance::acquire(path, SecondLaunch{{"b"}, "/"}, nullptr, second_role));
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get().args, std::vector<std::string>{"b"});
}

TEST(LaunchMessages, RoundTripAndRefuseWrongShapes) {
    SecondLaunch launch{{"a", "b c"}, "/w"};
    auto decoded = halven::shell::decode_launch(halven::shell::encode_launch(launch));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, launch.args);
    EXPECT_EQ(decoded->cwd, launch.cwd);
    // Refused: empty text, an array, a non-string argument, a missing cwd and missing args.
    for (const char* bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}"}) {
        EXPECT_FALSE(halven::shell::decode_launch(bad)) << bad;
    }
}

// UTF-8 text is written as JSON text, as before, so that a running instance of an earlier build
// still reads such a launch; any other bytes are written as their base64 form.
TEST(LaunchMessages, TextThatIsNotUtf8TravelsAsItsBytes) {
    // UTF-8 text is written as ordinary JSON strings.
    EXPECT_EQ(halven::shell::encode_launch({{"a", "\u00fc"}, "/w"}), "{\"args\":[\"a\",\"\u00fc\"],\"cwd\":\"/w\"}");
    // Text that is not UTF-8 becomes a {"bytes": ...} object, each argument and the cwd on its
    // own.
    EXPECT_EQ(halven::shell::encode_launch({{"caf\xe9"}, "/\xff"}),
              R"({"args":[{"bytes":"Y2Fm6Q=="}],"cwd":{"bytes":"L/8="}})");
    auto decoded =
        halven::shell::decode_launch(R"({"args":[{"bytes":""},{"bytes":"YQ=="},"b"],"cwd":{"bytes":"L/8="}})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, (std::vector<std::string>{"", "a", "b"}));
    EXPECT_EQ(decoded->cwd, "/\xff");
    // Bytes only in the one canonical form.
    for (const char* bytes : {R"({"bytes":"Y2Fm6Q="})", R"({"bytes":"Y2Fm6Q"})", R"({"bytes":"Y2Fm6R=="})",
                              R"({"bytes":"Y2F=6Q=="})", R"({"bytes":"Y2Fm 6Q=="})", R"({"bytes":"Y2Fm6Q==="})",
                              R"({"bytes":"Y-Fm6Q=="})", R"({"bytes":5})", R"({})", R"({"bytes":"YQ==","x":1})"}) {
        // Every variant is refused both as an argument and as the cwd.
        EXPECT_FALSE(halven::shell::decode_launch(std::string(R"({"args":[)") + bytes + R"(],"cwd":"/"})")) << bytes;
        EXPECT_FALSE(halven::shell::decode_launch(std::string(R"({"args":[],"cwd":)") + bytes + "}")) << bytes;
    }
}
