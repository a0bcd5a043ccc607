#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/tunnel.hpp"
#include "platform/base/expected.hpp"

namespace halven::api_process {

// Looks up the host names of tunnel targets on a few threads of its own, shared by every
// listener. A lookup cannot be waited for in a tunnel loop, and a slow name server holds each one
// for seconds: with a thread per client, a burst of clients cost hundreds of threads, and a
// process limit on threads ended the process. Here the lookups wait in a queue instead, clients
// that want the same name share one lookup, and an answer for a listener that has gone is
// dropped, so nothing ever waits for a lookup to end.
class NameLookups {
public:
    using Result = halven::Expected<std::vector<Endpoint>, std::string>;
    using LookupFn = std::function<Result(const HostPort&)>;

    struct Answer {
        uint64_t serial;  // as given to look_up
        Result endpoints;
    };

    // Where the answers of one tunnel loop arrive: its descriptor turns readable when there are
    // some. The lookups hold it weakly, so when its owner lets it go the answers still under way
    // are dropped.
    class Inbox {
    public:
        // The reason when no descriptor can be had.
        static halven::Expected<std::shared_ptr<Inbox>, std::string> open();
        int fd() const { return wake_.get(); }
        // Every answer that has arrived, in the order of arrival.
        std::vector<Answer> take();
        void post(Answer answer);

    private:
        explicit Inbox(Fd wake) : wake_(std::move(wake)) {}
        std::mutex mutex_;
        std::vector<Answer> answers_;
        Fd wake_;
    };

    // How many lookups run at once: enough for a few slow names at a time; clients of further
    // names wait their turn.
    static constexpr size_t kThreads = 4;

    // `lookup` is what a thread calls for one name (getaddrinfo by default).
    explicit NameLookups(size_t threads = kThreads, LookupFn lookup = {});
    // Lookups under way are not waited for: their threads finish them on their own and end.
    ~NameLookups();
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // Looks up `target` and posts the answer, tagged with `serial`, to `inbox`. When no thread
    // can be started for it, the answer is that failure, and is posted at once.
    void look_up(const HostPort& target, const std::weak_ptr<Inbox>& inbox, uint64_t serial);

    // How many threads it has started, for tests and benchmarks.
    size_t threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace halven::api_process
