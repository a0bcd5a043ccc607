/*
 * Records the main thread's id and queues functions onto the default GLib main context as idle
 * sources.
 */
#include "platform/shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace halven::shell {
namespace {

std::atomic<std::thread::id>& main_id() {
    // Atomic because other threads read the id while the main thread may store it.
    static std::atomic<std::thread::id> id{};
    return id;
}

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Returning G_SOURCE_REMOVE makes each queued function run a single time.
    return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { main_id().store(std::this_thread::get_id()); }

bool on_main_thread() { return main_id().load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), delete_function);
}

}  // namespace halven::shell
