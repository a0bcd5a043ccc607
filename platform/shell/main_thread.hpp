// The one way into the main thread: GTK and WebKit may only be touched there.
//
// run_on_main queues a function on the default main context through g_idle_add_full, whose
// deleter frees the function even when the loop never runs it. call_on_main waits for the
// result; it must not be used on the main thread's behalf from a thread the main thread waits for.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace halven::shell {

// Records the calling thread as the main thread; the shell calls it before the loop starts.
void mark_main_thread();
bool on_main_thread();

void run_on_main(std::function<void()> fn);

// Runs fn on the main thread and waits for its result; runs it at once when already there.
template <class F>
auto call_on_main(F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    run_on_main([task] { (*task)(); });
    return result.get();
}

}  // namespace halven::shell
