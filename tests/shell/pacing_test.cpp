// The shell hands an event over once every listening page has run it, so that a producer that
// waits for the hand-over (the status forwarder) is paced by the slowest page instead of piling
// scripts up in the web views. Runs shell_pacing_app in a process of its own under Xvfb and reads
// what it reports.
#include "tests/shell/helper_report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EventPacing, AnEventIsHandedOverOnceEveryPageHasRunItAndAClosingWindowOrTheEndNeverHoldsItUp) {
    const auto helper = halven::test::run_helper(SHELL_PACING_APP);
    const std::string all = helper.all();
    auto value_of = [&](const std::string& prefix) { return helper.value_of(prefix); };

    EXPECT_EQ(value_of("handed over with no page listening: "), "yes") << all;
    // 3 s of a page that takes 1.5 s an event: two hand-overs at most, and a little to spare;
    // a shell that hands over when the script is only queued counts thousands.
    const std::string busy = value_of("handed over while a page was busy: ");
    ASSERT_NE(busy, "(missing)") << all;
    EXPECT_LE(std::stoul(busy), 4u) << all;
    EXPECT_EQ(value_of("handed over once the busy window closed: "), "yes") << all;
    EXPECT_EQ(value_of("handed over with one page: "), "2000 of 2000") << all;
    // Every event reached the quick page, in order.
    const std::string report = value_of("the quick page ran ");
    const std::string ran = report.substr(0, report.find(' '));
    EXPECT_EQ(report, ran + " of " + ran + " events, in order: yes") << all;
    EXPECT_TRUE(helper.has("ending with an event still with the page")) << all;
    EXPECT_EQ(helper.status, 0) << all;
}

}  // namespace
