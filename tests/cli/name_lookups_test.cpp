// The threads that look up the names of tunnel targets: bounded, shared by the clients that want
// one name, and never waited for. The lookup itself is the test's: it waits until the test lets
// it answer, as a slow name server would.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/name_lookups.hpp"

namespace halven::api_process {
namespace {
using ::testing::HasSubstr;

// A lookup that answers 127.0.0.1 for every name once it is opened, and counts what it was asked.
class HeldLookup {
public:
    NameLookups::LookupFn fn() {
        return [this](const HostPort& target) -> NameLookups::Result {
            std::unique_lock lock(mutex_);
            ++asked_[target.host];
            max_running_ = std::max(max_running_, ++running_);
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            --running_;
            Endpoint e;
            auto* in = reinterpret_cast<sockaddr_in*>(&e.addr);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            e.len = sizeof *in;
            return std::vector<Endpoint>{e};
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `n` lookups are under way at once.
    bool running(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return running_ >= n; });
    }
    size_t asked(const std::string& host) {
        std::lock_guard lock(mutex_);
        return asked_[host];
    }
    size_t max_running() {
        std::lock_guard lock(mutex_);
        return max_running_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    size_t running_ = 0, max_running_ = 0;
    std::map<std::string, size_t> asked_;
};

// Takes answers from `inbox` until `n` have come or 30 s have passed.
std::vector<NameLookups::Answer> answers(NameLookups::Inbox& inbox, size_t n) {
    std::vector<NameLookups::Answer> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{inbox.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        for (NameLookups::Answer& a : inbox.take()) out.push_back(std::move(a));
    }
    return out;
}

std::shared_ptr<NameLookups::Inbox> inbox() {
    auto opened = NameLookups::Inbox::open();
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
}

TEST(NameLookups, ClientsThatWantOneNameShareOneLookupAndEachGetsTheAnswer) {
    HeldLookup held;
    NameLookups lookups(4, held.fn());
    auto box = inbox();
    for (uint64_t serial = 0; serial < 100; ++serial) lookups.look_up({"db.test", "5432"}, box, serial);
    ASSERT_TRUE(held.running(1));
    held.open();
    std::vector<NameLookups::Answer> got = answers(*box, 100);
    ASSERT_EQ(got.size(), 100u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].serial, i);
        ASSERT_TRUE(got[i].endpoints);
        EXPECT_EQ(got[i].endpoints->size(), 1u);
    }
    EXPECT_EQ(held.asked("db.test"), 1u);
}

TEST(NameLookups, ManyNamesAtOnceWaitForTheFewThreadsInTurn) {
    HeldLookup held;
    NameLookups lookups(3, held.fn());
    auto box = inbox();
    for (uint64_t i = 0; i < 20; ++i) lookups.look_up({"host" + std::to_string(i) + ".test", "1"}, box, i);
    ASSERT_TRUE(held.running(3));
    EXPECT_EQ(lookups.threads(), 3u);
    held.open();
    EXPECT_EQ(answers(*box, 20).size(), 20u);
    EXPECT_EQ(held.max_running(), 3u);
    EXPECT_EQ(lookups.threads(), 3u);
}

TEST(NameLookups, AnAnswerForAnInboxThatHasGoneIsDroppedAndItsQueuedNamesAreNotLookedUp) {
    HeldLookup held;
    NameLookups lookups(1, held.fn());
    auto gone = inbox();
    lookups.look_up({"running.test", "1"}, gone, 1);
    ASSERT_TRUE(held.running(1));
    lookups.look_up({"queued.test", "1"}, gone, 2);
    gone.reset();
    auto kept = inbox();
    lookups.look_up({"later.test", "1"}, kept, 3);
    held.open();
    std::vector<NameLookups::Answer> got = answers(*kept, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].serial, 3u);
    EXPECT_EQ(held.asked("queued.test"), 0u) << "nobody waits for it any more";
}

TEST(NameLookups, GoingWithALookupUnderWayDoesNotWaitForIt) {
    HeldLookup held;
    auto box = inbox();
    {
        NameLookups lookups(2, held.fn());
        lookups.look_up({"slow.test", "1"}, box, 1);
        ASSERT_TRUE(held.running(1));
    }  // returns while the lookup still waits
    held.open();
    std::vector<NameLookups::Answer> got = answers(*box, 1);
    EXPECT_EQ(got.size(), 1u) << "the lookup under way still answers those who wait";
}

// In a child: a lookup as a user who may start no thread; exits 0 when it was answered with the
// reason at once.
[[noreturn]] void look_up_without_threads() {
    uid_t user = 200000 + static_cast<uid_t>(::getpid() % 100000);
    rlimit none{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    NameLookups lookups(4, [](const HostPort&) -> NameLookups::Result { return std::vector<Endpoint>{}; });
    auto box = NameLookups::Inbox::open();
    if (!box) ::_exit(3);
    lookups.look_up({"db.test", "5432"}, *box, 7);
    std::vector<NameLookups::Answer> got = (*box)->take();
    if (got.size() != 1 || got[0].serial != 7 || got[0].endpoints) ::_exit(1);
    std::fprintf(stderr, "%s\n", got[0].endpoints.error().c_str());
    ::_exit(0);
}

// A user's process limit counts its threads. Where none can be started, the lookup is answered at
// once with the reason rather than ending the process. Run in a child of its own as a user of its
// own, since only that user's limit can be set to nothing.
TEST(NameLookups, ALookupThatCannotHaveAThreadIsAnsweredWithTheReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a child as a user whose process limit is reached";
    EXPECT_EXIT(look_up_without_threads(), ::testing::ExitedWithCode(0),
                "cannot resolve db.test:5432: no thread can be started to look it up \\(Resource temporarily "
                "unavailable\\)");
}

}  // namespace
}  // namespace halven::api_process
