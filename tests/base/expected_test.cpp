/*
 * Checks the early-return macros of Expected: HALVEN_TRY and HALVEN_CHECK in plain functions,
 * HALVEN_CO_TRY and HALVEN_CO_CHECK in Asio coroutines, and their _MAP forms that rewrite the
 * error. Small step functions count in `steps` how far they got, so each test sees both the result
 * and whether work after a failed step was skipped. Coroutine cases are driven to completion on a
 * local io_context by run().
 */
#include "platform/base/expected.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace halven {
namespace {

namespace asio = boost::asio;

using Result = Expected<int, std::string>;

// '7' gives 7; any byte outside '0'..'9' gives an error naming that byte, such as "not a digit:
// x".
Result parse_digit(char c) {
    if (c < '0' || c > '9') return Unexpected("not a digit: " + std::string(1, c));
    return c - '0';
}

// The steps after a failed one must not run: `steps` counts those that did.
Result two_digits(const char* text, int& steps) {
    // Binds `tens` on success; on an error, returns that error from two_digits at once, so `steps`
    // stays at 0.
    HALVEN_TRY(tens, parse_digit(text[0]));
    ++steps;
    HALVEN_TRY(ones, parse_digit(text[1]));
    ++steps;
    return tens * 10 + ones;
}

// The error type changes here: the lambda turns the string error into its length, so 'x' yields
// 14, the length of "not a digit: x".
Expected<int, std::size_t> digit_or_length(char c) {
    HALVEN_TRY_MAP(digit, parse_digit(c), [](const std::string& e) { return e.size(); });
    return digit;
}

// A move-only value comes out of the result without a copy.
Expected<std::unique_ptr<int>, std::string> boxed(Result r) {
    // `r` is moved from, so the macro must move the value out rather than copy it.
    HALVEN_TRY(value, std::move(r));
    return std::make_unique<int>(value);
}

// A coroutine that finishes at once, so its result passes through co_await.
asio::awaitable<Result> digit_later(char c) { co_return parse_digit(c); }

asio::awaitable<Result> two_digits_later(const char* text, int& steps) {
    HALVEN_CO_TRY(tens, co_await digit_later(text[0]));
    ++steps;
    // Only a failure of the second digit is rewritten, by prefixing "second "; a first-digit
    // failure keeps its text.
    HALVEN_CO_TRY_MAP(ones, co_await digit_later(text[1]), [](std::string e) { return "second " + e; });
    ++steps;
    co_return tens * 10 + ones;
}

Expected<void, std::string> require_digit(char c) {
    if (c < '0' || c > '9') return Unexpected("not a digit: " + std::string(1, c));
    return {};
}

// A step that yields nothing: HALVEN_CHECK passes its error on and stops there.
Result digit_count(const char* text, int& steps) {
    // HALVEN_CHECK takes an Expected<void, E> and returns its error from the enclosing function;
    // on success nothing is bound.
    HALVEN_CHECK(require_digit(text[0]));
    ++steps;
    HALVEN_CHECK(require_digit(text[1]));
    ++steps;
    return 2;
}

asio::awaitable<Expected<void, std::string>> require_digit_later(char c) { co_return require_digit(c); }

asio::awaitable<Result> digit_count_later(const char* text, int& steps) {
    HALVEN_CO_CHECK(co_await require_digit_later(text[0]));
    ++steps;
    co_return 1;
}

// Runs `work` to completion on a fresh single-threaded io_context; io.run() returns once the
// spawned coroutine has stored its result, so `*out` is set by then.
Result run(asio::awaitable<Result> work) {
    asio::io_context io;
    std::optional<Result> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
    io.run();
    return std::move(*out);
}

// Steps that yield a value (HALVEN_TRY) and steps that yield nothing (HALVEN_CHECK): the value
// comes through when every step succeeds; otherwise the first error does, and no later step runs.
TEST(TryTest, PassesTheValueOrTheFirstErrorOnAndRunsNothingAfterIt) {
    struct Case {
        const char* name;
        Result (*steps_of)(const char*, int&);
        const char* text;
        Result want;
        int steps;
    };
    // `steps` is the number of steps that ran before the first failure: 0 when the first character
    // fails, 1 when the second does.
    const Case cases[] = {
        {"try, all fine", two_digits, "42", 42, 2},
        {"try, first fails", two_digits, "x2", Unexpected(std::string("not a digit: x")), 0},
        {"try, second fails", two_digits, "4y", Unexpected(std::string("not a digit: y")), 1},
        {"check, all fine", digit_count, "42", 2, 2},
        {"check, first fails", digit_count, "x2", Unexpected(std::string("not a digit: x")), 0},
        {"check, second fails", digit_count, "4y", Unexpected(std::string("not a digit: y")), 1},
    };
    for (const Case& c : cases) {
        int steps = 0;
        const Result r = c.steps_of(c.text, steps);
        ASSERT_EQ(r.has_value(), c.want.has_value()) << c.name;
        if (r) {
            EXPECT_EQ(*r, *c.want) << c.name;
        } else {
            EXPECT_EQ(r.error(), c.want.error()) << c.name;
        }
        EXPECT_EQ(steps, c.steps) << c.name;
    }
}

TEST(TryTest, MapsTheErrorWhenAskedTo) {
    const auto r = digit_or_length('x');
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("not a digit: x").size());
    EXPECT_EQ(*digit_or_length('7'), 7);
}

// The int 5 converts into a successful Result on the way in.
TEST(TryTest, MovesTheValueOut) {
    const auto r = boxed(5);
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 5);
    EXPECT_EQ(boxed(Unexpected(std::string("gone"))).error(), "gone");
}

TEST(TryTest, InACoroutinePassesTheValueThrough) {
    int steps = 0;
    const auto r = run(two_digits_later("42", steps));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
    EXPECT_EQ(steps, 2);
}

TEST(TryTest, InACoroutineReturnsEarlyWithTheMappedError) {
    int steps = 0;
    const auto first = run(two_digits_later("x2", steps));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "not a digit: x");
    EXPECT_EQ(steps, 0);

    // `steps` is not reset: the first call stopped at 0, so the second one's single completed step
    // leaves it at 1.
    const auto second = run(two_digits_later("4y", steps));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "second not a digit: y");
    EXPECT_EQ(steps, 1);
}

TEST(CheckTest, InACoroutineReturnsEarlyWithTheError) {
    int steps = 0;
    const auto failed = run(digit_count_later("x", steps));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "not a digit: x");
    EXPECT_EQ(steps, 0);
    // Continues from 0 after the failure; the one successful check makes it 1.
    EXPECT_EQ(*run(digit_count_later("7", steps)), 1);
    EXPECT_EQ(steps, 1);
}

}  // namespace
}  // namespace halven
