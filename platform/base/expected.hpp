// A small error-or-value result in the shape of std::expected.
//
// std::expected needs a compiler whose concepts support libstdc++ 12 accepts; the fuzz build uses
// clang 14, which it refuses, so the whole tree uses this one type instead. Only the members that
// the code base needs are here; move to std::expected when every compiler we build with has it.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace halven {

template <class E>
class Unexpected {
public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&>, int> = 0>
    Expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    Expected(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error).error()) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & {
        assert(!has_value());
        return std::get<1>(state_);
    }
    const E& error() const& {
        assert(!has_value());
        return std::get<1>(state_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(state_));
    }

private:
    std::variant<T, E> state_;
};

// The result of an operation that yields nothing but may fail.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> error) : error_(std::in_place, std::move(error).error()) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace halven

// Early return on error, one line per fallible step:
//
//   HALVEN_TRY(name, expr);                 // name is the value of expr, or the function returns
//                                           // Unexpected(error of expr)
//   HALVEN_TRY_MAP(name, expr, wrap);       // the same, returning Unexpected(wrap(error))
//   HALVEN_CO_TRY(...), HALVEN_CO_TRY_MAP(...)  // the same with co_return, for coroutines
//   HALVEN_CHECK(expr);                     // for a step that yields nothing (Expected<void, E>):
//                                           // the function returns Unexpected(error of expr)
//   HALVEN_CO_CHECK(expr);                  // the same with co_return
//
// They declare `name` (and a hidden `name_result`) in the enclosing scope rather than being
// expressions, so they need no statement-expression extension and work with co_await in `expr`.
// `name` may go unused when only the success of a step matters.
#define HALVEN_TRY_WITH(keyword, var, expr, wrap)                                           \
    auto var##_result = (expr);                                                             \
    if (!var##_result) keyword ::halven::Unexpected(wrap(std::move(var##_result).error())); \
    [[maybe_unused]] auto var = *std::move(var##_result)

#define HALVEN_CHECK_WITH(keyword, expr)                                          \
    do {                                                                          \
        if (auto halven_check_result = (expr); !halven_check_result)              \
            keyword ::halven::Unexpected(std::move(halven_check_result).error()); \
    } while (false)

#define HALVEN_TRY_PASS(error) (error)
#define HALVEN_TRY(var, expr) HALVEN_TRY_WITH(return, var, expr, HALVEN_TRY_PASS)
#define HALVEN_TRY_MAP(var, expr, wrap) HALVEN_TRY_WITH(return, var, expr, wrap)
#define HALVEN_CO_TRY(var, expr) HALVEN_TRY_WITH(co_return, var, expr, HALVEN_TRY_PASS)
#define HALVEN_CO_TRY_MAP(var, expr, wrap) HALVEN_TRY_WITH(co_return, var, expr, wrap)
#define HALVEN_CHECK(expr) HALVEN_CHECK_WITH(return, expr)
#define HALVEN_CO_CHECK(expr) HALVEN_CHECK_WITH(co_return, expr)
