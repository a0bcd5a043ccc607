#include "cli/name_lookups.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <thread>

namespace halven::api_process {

halven::Expected<std::shared_ptr<NameLookups::Inbox>, std::string> NameLookups::Inbox::open() {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return halven::Unexpected(std::string(std::strerror(errno)));
    return std::shared_ptr<Inbox>(new Inbox(std::move(wake)));
}

std::vector<NameLookups::Answer> NameLookups::Inbox::take() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    std::vector<Answer> out;
    std::lock_guard lock(mutex_);
    out.swap(answers_);
    return out;
}

void NameLookups::Inbox::post(Answer answer) {
    {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

// Shared by the threads and the owner, so that threads still in a lookup when the owner goes
// find everything they touch.
struct NameLookups::State {
    struct Waiter {
        std::weak_ptr<Inbox> inbox;
        uint64_t serial;
    };
    // One name, queued or being looked up, and everyone who waits for it.
    struct Pending {
        HostPort target;
        std::vector<Waiter> waiters;
        bool running = false;
    };

    std::mutex mutex;
    std::condition_variable work;
    std::map<std::string, Pending> pending;
    std::deque<std::string> queue;  // the names not yet started, oldest first
    size_t max_threads = 1;
    size_t threads = 0;
    size_t idle = 0;  // threads waiting for work
    bool closing = false;
    LookupFn lookup;

    // The port comes first and holds only digits, so no two targets share a key.
    static std::string key_of(const HostPort& t) { return t.port + " " + t.host; }

    static void deliver(const std::vector<Waiter>& waiters, const Result& result) {
        for (const Waiter& w : waiters) {
            if (std::shared_ptr<Inbox> inbox = w.inbox.lock()) inbox->post({w.serial, result});
        }
    }

    static void run(const std::shared_ptr<State>& s) {
        std::unique_lock lock(s->mutex);
        for (;;) {
            s->work.wait(lock, [&] { return s->closing || !s->queue.empty(); });
            --s->idle;
            if (s->closing) {
                --s->threads;
                return;
            }
            std::string key = std::move(s->queue.front());
            s->queue.pop_front();
            auto it = s->pending.find(key);
            // A name whose clients have all gone with their listeners need not be looked up.
            std::erase_if(it->second.waiters, [](const Waiter& w) { return w.inbox.expired(); });
            if (!it->second.waiters.empty()) {
                it->second.running = true;
                HostPort target = it->second.target;
                lock.unlock();
                Result result = s->lookup(target);
                lock.lock();
                it = s->pending.find(key);
                std::vector<Waiter> waiters = std::move(it->second.waiters);
                s->pending.erase(it);
                lock.unlock();
                deliver(waiters, result);
                lock.lock();
            } else {
                s->pending.erase(it);
            }
            ++s->idle;
        }
    }
};

NameLookups::NameLookups(size_t threads, LookupFn lookup) : state_(std::make_shared<State>()) {
    state_->max_threads = std::max<size_t>(threads, 1);
    state_->lookup = lookup ? std::move(lookup) : [](const HostPort& t) { return resolve_endpoints(t, false); };
}

NameLookups::~NameLookups() {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    for (const std::string& key : state_->queue) state_->pending.erase(key);
    state_->queue.clear();
    state_->work.notify_all();
}

void NameLookups::look_up(const HostPort& target, const std::weak_ptr<Inbox>& inbox, uint64_t serial) {
    const std::shared_ptr<State>& s = state_;
    std::unique_lock lock(s->mutex);
    std::string key = State::key_of(target);
    auto [it, fresh] = s->pending.try_emplace(key);
    it->second.waiters.push_back({inbox, serial});
    if (!fresh) return;  // the name is queued or being looked up already: its answer serves this one too
    it->second.target = target;
    s->queue.push_back(key);
    if (s->queue.size() <= s->idle) {
        s->work.notify_one();
        return;
    }
    if (s->threads >= s->max_threads) return;  // it waits its turn
    ++s->threads;
    ++s->idle;
    try {
        std::thread([s] { State::run(s); }).detach();
    } catch (const std::system_error& e) {
        --s->threads;
        --s->idle;
        // With a thread at all, the name waits for it; with none, nothing would ever answer.
        if (s->threads > 0) return;
        std::vector<State::Waiter> waiters = std::move(it->second.waiters);
        s->pending.erase(it);
        s->queue.pop_back();
        lock.unlock();
        State::deliver(waiters,
                       halven::Unexpected("cannot resolve " + target.host + ":" + target.port +
                                          ": no thread can be started to look it up (" + e.code().message() + ")"));
    }
}

size_t NameLookups::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

}  // namespace halven::api_process
