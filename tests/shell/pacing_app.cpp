// shell_pacing_app: a bare shell with two page windows, fed events by a producer that, like the
// status forwarder, emits the next event only once the last one has been handed over. Lines on
// standard output report what happened, for shell_pacing_tests; the process status is the one
// the shell ended with.
//
// The page of window "quick" counts the events it runs and checks their order; the page of
// window "busy" spends 1.5 s on each. In turn:
//   0. one event is emitted before the pages listen;
//   1. for 3 s the producer emits as fast as hand-overs let it;
//   2. the busy window is closed while its page still runs an event;
//   3. 2,000 more events go to the quick page alone;
//   4. the quick page reports what it ran;
//   5. the quick page turns busy too, and the application is asked to end while an event is
//      still with it.
#include "platform/shell/main_thread.hpp"
#include "platform/shell/webview_window.hpp"
#include "src/lib/lib.hpp"
#include "tests/shell/paced_producer.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace shell = halven::shell;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A listener of "tick" that spends `ms` milliseconds on each event, then tells the native side
// (the command "listening") that it is registered.
std::string busy_listener(int ms) {
    return "window.__SHELL__.listen('tick', function () { var end = Date.now() + " + std::to_string(ms) +
           "; while (Date.now() < end) {} }).then(function () { return window.__SHELL__.invoke('listening'); });";
}

const std::string kQuickListener =
    "window.ticks = 0; window.inOrder = true; window.last = 0;"
    "window.__SHELL__.listen('tick', function (e) { window.ticks += 1;"
    " if (window.last && e.payload !== window.last + 1) window.inOrder = false; window.last = e.payload;"
    " }).then(function () { return window.__SHELL__.invoke('listening'); });";

// What the pages tell the native side.
struct PageNews {
    std::mutex mutex;
    std::condition_variable changed;
    int listening = 0;
    struct Report {
        std::string ticks;
        bool in_order = false;
    };
    std::optional<Report> report;

    void wait_listening(int n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return listening >= n; });
    }
};

void evaluate_in(shell::App& app, const std::string& label, std::string script) {
    shell::run_on_main([&app, label, script = std::move(script)] {
        if (auto* window = app.window(label)) window->evaluate(script);
    });
}

void drive(shell::App& app, PageNews& news) {
    halven::test::PacedProducer producer(app);
    // An event that no page listens to (none listens to anything yet).
    producer.emit("unheard");
    say(std::string("handed over with no page listening: ") +
        (producer.all_handed_by(Clock::now() + 30s) ? "yes" : "no"));
    news.wait_listening(2);
    const std::uint64_t unheard = producer.emitted();

    const auto busy_until = Clock::now() + 3s;
    while (Clock::now() < busy_until) {
        producer.emit();
        producer.all_handed_by(busy_until);
    }
    say("handed over while a page was busy: " + std::to_string(producer.handed()));

    shell::run_on_main([&app] {
        if (auto* window = app.window("busy")) gtk_widget_destroy(GTK_WIDGET(window->native_window()));
    });
    say(std::string("handed over once the busy window closed: ") +
        (producer.all_handed_by(Clock::now() + 30s) ? "yes" : "no"));

    const std::uint64_t before = producer.handed();
    for (int i = 0; i < 2000; ++i) {
        producer.emit();
        if (!producer.all_handed_by(Clock::now() + 30s)) break;
    }
    say("handed over with one page: " + std::to_string(producer.handed() - before) + " of 2000");

    evaluate_in(app, "quick", "window.__SHELL__.invoke('report', {ticks: window.ticks, inOrder: window.inOrder});");
    {
        std::unique_lock lock(news.mutex);
        news.changed.wait(lock, [&] { return news.report.has_value(); });
        say("the quick page ran " + news.report->ticks + " of " + std::to_string(producer.emitted() - unheard) +
            " events, in order: " + (news.report->in_order ? "yes" : "no"));
    }

    evaluate_in(app, "quick", busy_listener(5000));
    news.wait_listening(3);
    producer.emit();
    std::this_thread::sleep_for(300ms);
    say("ending with an event still with the page");
    app.request_exit(0);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    ::alarm(120);  // a hung run ends here rather than in the test's time-out
    auto news = std::make_shared<PageNews>();

    shell::Builder builder;
    builder.invoke_handler([news](shell::App&, shell::Invocation& call) {
        std::lock_guard lock(news->mutex);
        if (call.command == "listening") {
            ++news->listening;
        } else if (call.command == "report") {
            news->report =
                PageNews::Report{call.args.value("ticks", nlohmann::json()).dump(), call.args.value("inOrder", false)};
        } else {
            return false;
        }
        news->changed.notify_all();
        call.reply.resolve(nullptr);
        return true;
    });
    builder.setup([news](shell::App& app) -> halven::Expected<void, std::string> {
        for (const auto& [label, listener] : {std::pair{"quick", kQuickListener}, {"busy", busy_listener(1500)}}) {
            shell::WindowSettings settings;
            settings.label = label;
            settings.title = label;
            settings.width = 400;
            settings.height = 300;
            HALVEN_TRY(window, app.create_window(settings));
            // The listener goes in once the page, with its bridge, has loaded.
            auto* script = new std::string(listener);
            g_signal_connect_data(
                window->web_view(), "load-changed",
                G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                    if (event != WEBKIT_LOAD_FINISHED) return;
                    const auto* text = static_cast<std::string*>(data);
                    webkit_web_view_evaluate_javascript(view, text->c_str(), static_cast<gssize>(text->size()), nullptr,
                                                        nullptr, nullptr, nullptr, nullptr);
                }),
                script, +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags{});
        }
        std::thread([&app, news] { drive(app, *news); }).detach();
        return {};
    });

    return halven::test::run_with_only_event_commands(builder);
}
