// What both benchmark clients measure, printed in one line that run.sh reads:
//   unary_qps=<calls per second> stream_msgs_per_s=<messages per second> p50_latency_us=<median>
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace halven::bench {

inline constexpr int kWarmupCalls = 300;
inline constexpr int kLatencyCalls = 3000;      // one at a time
inline constexpr int kThroughputCalls = 20000;  // spread over kConcurrency callers
inline constexpr int kConcurrency = 16;
inline constexpr long kStreamMessages = 10000;
inline constexpr int kStreamRounds = 5;  // the best round counts

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median_us(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

inline void print_result(const char* who, double qps, double msgs_per_s, double p50_us) {
    std::printf("%s unary_qps=%.0f stream_msgs_per_s=%.0f p50_latency_us=%.1f\n", who, qps, msgs_per_s, p50_us);
}

}  // namespace halven::bench
