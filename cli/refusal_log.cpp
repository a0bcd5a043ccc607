/*
 * Throttles the log lines for refused gRPC connections: the first refusal is logged in full and
 * starts an interval, later ones only bump a count, and summary turns that count into one line per
 * interval, which due tells the caller when to request.
 */
#include "cli/refusal_log.hpp"

namespace halven::api_process {

namespace {
std::string refusal_text(const std::string& from, const std::string& why) { return "from " + from + ": " + why; }
}  // namespace

std::optional<std::string> RefusalLog::refused(const std::string& from, const std::string& why, Clock::time_point now) {
    // Summary runs first, so a refusal after the interval ends flushes the old count (or, after a
    // quiet interval, is logged in full).
    std::optional<std::string> line = summary(now);
    if (since_) {
        ++counted_;
        last_ = refusal_text(from, why);
        return line;
    }
    since_ = now;
    return "refused a connection to the gRPC port " + refusal_text(from, why) + "; more refusals are counted, " +
           "in one line a minute at most";
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::due() const {
    if (counted_ == 0 || !since_) return std::nullopt;
    return *since_ + kInterval;
}

std::optional<std::string> RefusalLog::summary(Clock::time_point now) {
    if (!since_ || now < *since_ + kInterval) return std::nullopt;
    if (counted_ == 0) {
        // A quiet interval: the next refusal is logged in full again.
        since_.reset();
        return std::nullopt;
    }
    // E.g. since_ at 0 s and three refusals, summary at 61 s gives "refused 3 more connections …
    // last 61 s" and restarts the interval at 61.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *since_).count();
    std::string line = "refused " + std::to_string(counted_) + " more connection" + (counted_ == 1 ? "" : "s") +
                       " to the gRPC port in the last " + std::to_string(seconds) + " s; the last " + last_;
    counted_ = 0;
    since_ = now;
    return line;
}

}  // namespace halven::api_process
