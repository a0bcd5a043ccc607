#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halven::api_process {

// The log of the connections that the gRPC port refuses. Anybody on this machine can open them
// by the thousand, and every line of this process ends up in the application's log file, which
// holds 40,000 bytes and starts anew when full: so the first refusal is logged in full, and
// while more follow, one line per interval counts them.
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{60};

    // A refusal at `now` of the connection from `from` ("127.0.0.1:40000"), for `why`: the line
    // to log now, if any.
    std::optional<std::string> refused(const std::string& from, const std::string& why, Clock::time_point now);
    // When the count of the refusals since the last line is to be logged; nullopt while there is
    // none to count.
    std::optional<Clock::time_point> due() const;
    // The count's line, once it is due.
    std::optional<std::string> summary(Clock::time_point now);

private:
    std::optional<Clock::time_point> since_;  // the last line, while its interval lasts
    uint64_t counted_ = 0;
    std::string last_;
};

}  // namespace halven::api_process
