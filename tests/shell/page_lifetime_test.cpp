// A page's event listeners go with the page: a reload, a load of another page or the end of the
// web process that ran it leaves none behind, and a window whose web process ends gets its page
// back, never at full speed. Runs shell_page_lifetime_app once, in a process of its own under
// Xvfb, and reads what it reports.
#include "tests/shell/helper_report.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// The helper runs once for all the tests, which read parts of its report.
class PageLifetime : public ::testing::Test {
protected:
    static void SetUpTestSuite() { report_ = halven::test::run_helper(SHELL_PAGE_LIFETIME_APP); }
    static std::string all() { return report_.all(); }
    static std::string value_of(const std::string& prefix) { return report_.value_of(prefix); }

    static inline halven::test::HelperReport report_;
};

constexpr const char* kOnceEach = "each tick ran 1 to 1 times; the other handler ran 0 times";

TEST_F(PageLifetime, AfterReloadsAndLateListensOfTheOldPageEachEventRunsOnceAndReachesNoOtherHandler) {
    EXPECT_EQ(value_of("web processes of the steady window: "), "1") << all();
    // Loads that began with a delivery in flight held none of them up.
    EXPECT_EQ(value_of("kept handing over while main reloaded: ").substr(0, 5), "yes (") << all();
    for (const char* when : {"after 10 reloads: ", "after listens of the old page during its reload: "}) {
        EXPECT_EQ(value_of(when), kOnceEach) << when << "\n" << all();
    }
    // The window that was never reloaded kept its listeners through all of main's loads.
    EXPECT_EQ(value_of("the steady window: "), kOnceEach) << all();
}

TEST_F(PageLifetime, AKilledWebProcessLetsGoOfItsEventAndTheWindowGetsAPageThatWorksAsAfterAReload) {
    EXPECT_EQ(value_of("handed over the event that the killed page was running: "), "yes (1 of 1)") << all();
    EXPECT_EQ(value_of("the page came back after its web process was killed: "), "yes") << all();
    EXPECT_EQ(value_of("after its web process was killed: "), kOnceEach) << all();
    EXPECT_EQ(value_of("after a kill that followed 11 s without one: "), kOnceEach) << all();
}

TEST_F(PageLifetime, APageThatKeepsLosingItsWebProcessIsLoadedAgainEverLaterAndAtOnceOnceItHasStayedUp) {
    // The waits the shell announces, one per ended web process, in seconds (0: at once).
    const std::regex restart(
        "^log WARN .*: the web process of window main ended \\(crashed\\); loading its page "
        "again(?: in ([0-9]+) s)?$");
    std::vector<int> announced;
    for (const auto& l : report_.lines) {
        std::smatch m;
        if (std::regex_match(l, m, restart)) announced.push_back(m[1].matched ? std::stoi(m[1].str()) : 0);
    }
    // The kill of the busy page, then four in a row, then one after the page had stayed up.
    EXPECT_EQ(announced, (std::vector<int>{0, 0, 1, 2, 4, 0})) << all();

    // The announced waits are kept: the page is never back sooner.
    const std::regex back("^crash loop: kill ([0-9]+), the page was back after ([0-9]+) ms$");
    int loops = 0;
    for (const auto& l : report_.lines) {
        std::smatch m;
        if (!std::regex_match(l, m, back)) continue;
        ++loops;
        const std::size_t kill = std::stoul(m[1].str());
        ASSERT_LT(kill, announced.size()) << all();
        EXPECT_GE(std::stol(m[2].str()), announced[kill] * 1000L) << l << "\n" << all();
    }
    EXPECT_EQ(loops, 4) << all();
    EXPECT_TRUE(report_.has("done")) << all();
    EXPECT_EQ(report_.status, 0) << all();
}

}  // namespace
