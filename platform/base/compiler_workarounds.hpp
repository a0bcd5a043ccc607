// The compiler and library bugs the tree works around, in one place: what each bug is, where it
// bites, what we do about it and when the workaround can go. The places that carry a workaround
// point here with one short line; this header has no code and nobody needs to include it.
//
// 1. GCC 12: temporaries of an awaited expression are destroyed twice.
//    The bug: inside a coroutine, GCC 12 runs the destructor of a temporary that appears in a
//    co_await expression twice: a by-value argument of the awaited call, a lambda written in
//    place, the result of a conditional (co_await (a ? f() : g())). The second destructor runs on
//    moved-from or already freed memory; AddressSanitizer reports it, a plain build may not.
//    Where it bites: every coroutine on the runtime (src/api commands, the connection task in
//    src/lib/backend, the API-process watcher in src/lib, platform/grpc's channel).
//    What we do: the awaited call is first bound to a named local and the local is awaited
//    (`auto attempt = f(x); auto r = co_await std::move(attempt);`); lambdas handed to an awaited
//    call are named locals too.
//    Remove when: the tree no longer builds with GCC 12. Check a newer GCC by dropping the habit
//    in one place and running the unit tests under ASan; drop the rest once they pass.
//
// 2. Boost 1.74: boost/asio/awaitable.hpp uses std::exchange without including <utility>.
//    Where it bites: a file whose first Asio include is awaitable.hpp (directly or through a
//    header of ours) and that has not pulled in <utility> yet fails to compile.
//    What we do: such files include <utility> before their Boost includes.
//    Remove when: the tree builds with a Boost newer than 1.74 whose awaitable.hpp includes
//    <utility> itself (look at the header before dropping the includes).
//
// 3. GCC 12 with Boost 1.74: a mismatched new/delete that is not there.
//    The bug: Asio's coroutine frames are allocated and released through a sized operator
//    new/delete pair of the frame base; GCC 12's -Wmismatched-new-delete sees the two as a
//    mismatched pair wherever a coroutine is spawned (most often with -fsanitize=address). The
//    pair does match.
//    What we do: cmake/Halven.cmake turns the warning off for GCC, for the whole tree.
//    Remove when: neither a newer GCC nor a newer Boost reports it (drop the option and build with
//    HALVEN_WERROR=ON, plain and with HALVEN_SANITIZE=ON).
//
// 4. clang 14 with libstdc++ and Boost 1.74: Asio does not see C++20 coroutines.
//    Boost 1.74's Asio looks for coroutine support only with libc++, so the fuzz build (clang 14
//    over libstdc++) has to define BOOST_ASIO_HAS_CO_AWAIT and BOOST_ASIO_HAS_STD_COROUTINE
//    itself; platform/grpc/CMakeLists.txt does, for every user of the channel alike. clang 14
//    also cannot emit UBSan's function-type prologue for split coroutines, hence
//    -fno-sanitize=function there.
//    Remove when: the fuzz build uses a Boost whose boost/asio/detail/config.hpp detects
//    coroutines with libstdc++, and a clang that builds coroutines with -fsanitize=function.
#pragma once
