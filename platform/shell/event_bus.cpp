// The event bus: page listeners per event and window, and delivery of emitted events to them.
#include "platform/shell/app.hpp"
#include "platform/shell/app_parts.hpp"

#include "platform/shell/main_thread.hpp"
#include "platform/shell/webview_window.hpp"

#include <algorithm>

namespace halven::shell {
namespace {

// Allows ASCII letters, digits and '-', '/', ':', '_': "app:ready" passes, while "app ready" and
// "" fail.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

// The shell's "event" plugin: the page's listen, unlisten, emit and emit_to.
class EventPlugin final : public Plugin {
public:
    std::string_view name() const override { return "event"; }
    // Each known command answers the page through call.reply, resolving or rejecting, and returns
    // true; false tells the caller this plugin has no such command.
    bool invoke(App& app, const std::string& command, Invocation& call) override {
        const auto& args = call.args;
        // Yields the event name only when args is an object whose "event" is a string made of
        // valid characters.
        auto event_arg = [&]() -> std::optional<std::string> {
            if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) return std::nullopt;
            std::string event = args["event"].get<std::string>();
            if (!valid_event_name(event)) return std::nullopt;
            return event;
        };
        if (command == "listen") {
            auto event = event_arg();
            if (!event) return call.reply.reject("invalid args `event` for command `listen`"), true;
            if (!args.contains("handler") || !args["handler"].is_number_unsigned()) {
                return call.reply.reject("invalid args `handler` for command `listen`"), true;
            }
            // The page gets back the new listener's id, which it later passes as eventId to
            // unlisten.
            call.reply.resolve(app.add_listener(*event, call.window_label, args["handler"].get<std::uint64_t>()));
            return true;
        }
        if (command == "unlisten") {
            auto event = event_arg();
            if (!event) return call.reply.reject("invalid args `event` for command `unlisten`"), true;
            if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
                return call.reply.reject("invalid args `eventId` for command `unlisten`"), true;
            }
            // Resolves even when no listener matched the event and id.
            app.remove_listener(*event, args["eventId"].get<std::uint64_t>());
            call.reply.resolve(nullptr);
            return true;
        }
        if (command == "emit" || command == "emit_to") {
            auto event = event_arg();
            if (!event) return call.reply.reject("invalid args `event` for command `" + command + "`"), true;
            // The payload is kept as JSON text, "null" when absent, and is pasted into the
            // delivery script as is.
            std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
            if (command == "emit") {
                app.emit(*event, std::move(payload));
            } else {
                if (!args.contains("target") || !args["target"].is_string()) {
                    return call.reply.reject("invalid args `target` for command `emit_to`"), true;
                }
                app.emit_to(args["target"].get<std::string>(), *event, std::move(payload));
            }
            call.reply.resolve(nullptr);
            return true;
        }
        return false;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }

void App::emit(std::string_view event, std::string payload_json) { emit(event, std::move(payload_json), nullptr); }

// Copies the name because the view may not outlive the call; delivery happens later on the main
// thread with an empty window filter, meaning every window. handed_over, when set, runs once all
// pages have run their listeners.
void App::emit(std::string_view event, std::string payload_json, std::function<void()> handed_over) {
    std::string name(event);
    run_on_main([self = handle(), name, payload = std::move(payload_json), handed_over = std::move(handed_over)] {
        self->deliver_event("", name, payload, std::move(handed_over));
    });
}

void App::emit_to(std::string_view window_label, std::string_view event, std::string payload_json) {
    std::string label(window_label);
    std::string name(event);
    run_on_main([self = handle(), label, name, payload = std::move(payload_json)] {
        // Without this check an empty label would reach deliver_event as "every window".
        if (label.empty()) return;
        self->deliver_event(label, name, payload);
    });
}

namespace {

// One event on its way to the pages, on the main thread: handed over once the last of its
// deliveries is done. The loop that starts them holds one count of its own, so that deliveries
// done at once cannot hand the event over before the others have started.
struct PendingHandOver {
    // Trace two listeners: the count goes 1, 2, 3 as they start and back to 1 as they finish. The
    // loop's own one_done then reaches 0 and runs handed_over; std::exchange empties it, so it
    // cannot run again. With no listener, the loop's count alone hands the event over at once.
    explicit PendingHandOver(std::function<void()> fn) : handed_over(std::move(fn)) {}
    std::function<void()> handed_over;
    std::size_t deliveries = 1;
    void one_done() {
        if (--deliveries == 0 && handed_over) std::exchange(handed_over, {})();
    }
};

}  // namespace

void App::deliver_event(std::string_view only_window, std::string_view event, const std::string& payload_json,
                        std::function<void()> handed_over) {
    auto pending = handed_over ? std::make_shared<PendingHandOver>(std::move(handed_over)) : nullptr;
    std::vector<Listener> targets;
    {
        // Matching listeners are copied under the lock, and the scripts run after it is released,
        // so window lookup and evaluation never hold listeners_mutex_.
        std::lock_guard lock(listeners_mutex_);
        for (const auto& l : listeners_) {
            if (l.event == event && (only_window.empty() || l.window_label == only_window)) targets.push_back(l);
        }
    }
    for (const auto& l : targets) {
        WebviewWindow* window = this->window(l.window_label);
        // A listener whose window is gone is skipped and adds no count.
        if (!window) continue;
        // Names are quoted through JSON. For example, handler 7, event "tick" and id 3 give
        // __deliver(7,{"event":"tick","id":3,"payload":…}) on the bridge global.
        const std::string script = "window[" + nlohmann::json(bridge_global_).dump() + "].__deliver(" +
                                   std::to_string(l.handler) + ",{\"event\":" + nlohmann::json(l.event).dump() +
                                   ",\"id\":" + std::to_string(l.event_id) + ",\"payload\":" + payload_json + "})";
        if (!pending) {
            window->evaluate(script);
            continue;
        }
        // Done once the page has run its listener: a page slower than the events holds their
        // producer back, rather than the scripts piling up in the web view.
        ++pending->deliveries;
        window->evaluate(script, [pending] { pending->one_done(); });
    }
    if (pending) pending->one_done();
}

std::uint64_t App::add_listener(std::string event, std::string window_label, std::uint64_t handler) {
    std::lock_guard lock(listeners_mutex_);
    // Ids come from one counter shared by all events and windows, so each id is handed out once.
    std::uint64_t id = next_event_id_++;
    listeners_.push_back(Listener{std::move(event), std::move(window_label), id, handler});
    return id;
}

void App::remove_listener(std::string_view event, std::uint64_t event_id) {
    std::lock_guard lock(listeners_mutex_);
    // Both the event and the id must match for a listener to be removed.
    std::erase_if(listeners_, [&](const Listener& l) { return l.event == event && l.event_id == event_id; });
}

void App::drop_listeners(std::string_view window_label) {
    std::lock_guard lock(listeners_mutex_);
    // Removes every listener the window registered, whatever its event.
    std::erase_if(listeners_, [&](const Listener& l) { return l.window_label == window_label; });
}

}  // namespace halven::shell
