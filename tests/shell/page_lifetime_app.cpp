// shell_page_lifetime_app: a bare shell whose page listeners must live exactly as long as the
// page that made them. Lines on standard output report what happened, for
// shell_page_lifetime_tests; the shell's log records come out as lines beginning "log ".
//
// Window "steady" is never reloaded; window "main" is made once steady's page listens, so that
// the web process that is not steady's is main's. Each page of either window, once loaded,
// listens to "tick" (callback 1, counting the runs of each tick) and to "other" (callback 2,
// never emitted), then calls "listening". In turn:
//   1. main is reloaded 10 times, by the shell and by the page's own location.reload(), while
//      ticks keep coming, each once the one before has been handed over;
//   2. main's page listens once more, under callback 2, while it reloads: right after asking for
//      the reload and again when the page is hidden;
//   3. main's page is busy with an event for good when its web process is killed;
//   4. main's web process is killed each time its page has listened, 4 times in a row;
//   5. after 11 s in which it stayed up, main's web process is killed once more.
// After steps 1, 2, 3 and 5, 20 ticks are emitted one after another and the page reports how
// often each of them ran.
#include "platform/base/log.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/webview_window.hpp"
#include "src/lib/lib.hpp"
#include "tests/shell/paced_producer.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace shell = halven::shell;

std::mutex say_mutex;
void say(const std::string& line) {
    std::lock_guard lock(say_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string page_script(const std::string& label, int page) {
    return "(function () { var S = window.__SHELL__; window.runs = {}; window.wrong = [];"
           " S.listen('tick', function (e) { runs[e.payload] = (runs[e.payload] || 0) + 1; })"
           " .then(function () { return S.listen('other', function (e) { wrong.push(e.event); }); })"
           " .then(function () { return S.invoke('listening', {window: '" +
           label + "', page: " + std::to_string(page) + "}); }); })();";
}

const std::string kReport = "window.__SHELL__.invoke('report', {runs: window.runs, wrong: window.wrong});";

// Callback 2 of the page that loads next is the handler of "other".
const std::string kLateListen =
    "var late = function () { window.__SHELL__.invoke('plugin:event|listen', {event: 'tick', handler: 2}); };"
    "window.addEventListener('pagehide', late); location.reload(); late();";

const std::string kHang =
    "window.__SHELL__.listen('hang', function () { window.__SHELL__.invoke('hanging'); for (;;) {} })"
    ".then(function () { return window.__SHELL__.invoke('hang-listening'); });";

// What the pages tell the native side.
struct PageNews {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> listening;  // the last page of each window that listened
    std::map<std::string, Clock::time_point> listened_at;
    std::map<std::string, nlohmann::json> reports;
    bool hang_listening = false;
    bool hanging = false;

    bool wait(Clock::duration limit, const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
};

// The web processes that this process started.
std::set<pid_t> web_processes() {
    std::set<pid_t> found;
    const std::string parent = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            continue;
        std::ifstream status(entry.path() / "status");
        std::map<std::string, std::string> fields;
        for (std::string line; std::getline(status, line);) {
            const auto colon = line.find(':');
            const auto value = line.find_first_not_of(" \t", colon == std::string::npos ? line.size() : colon + 1);
            if (colon != std::string::npos && value != std::string::npos)
                fields[line.substr(0, colon)] = line.substr(value);
        }
        const std::string &name = fields["Name"], &state = fields["State"], &ppid = fields["PPid"];
        // A killed process that has not been reaped yet is no longer one.
        if (ppid == parent && name.rfind("WebKitWebProces", 0) == 0 && state.rfind("Z", 0) != 0)
            found.insert(std::stoi(pid));
    }
    return found;
}

// The pages a window has loaded.
struct PageCount {
    std::string label;
    int loaded;
};

class Driver {
public:
    Driver(shell::App& app, PageNews& news) : app_(app), news_(news), producer_(app) {}

    void run() {
        if (!step("steady listens", wait_page("steady", 1))) return;
        steady_ = web_processes();
        say("web processes of the steady window: " + std::to_string(steady_.size()));
        const bool made = shell::call_on_main([this] { return make_window("main"); });
        if (!step("main listens", made && wait_page("main", 1))) return;

        // Ticks keep coming while main reloads, so that loads begin with deliveries in flight.
        std::atomic<bool> reloading{true};
        std::atomic<bool> stuck{false};
        std::thread flow([&] {
            while (reloading) {
                producer_.emit();
                if (!producer_.all_handed_by(Clock::now() + 30s)) {
                    stuck = true;
                    return;
                }
            }
        });
        const std::uint64_t flow_from = producer_.emitted();
        for (int n = 1; n <= 10; ++n) {
            if (n % 2) {
                shell::run_on_main([this] {
                    if (auto* w = app_.window("main")) webkit_web_view_reload(w->web_view());
                });
            } else {
                evaluate("main", "location.reload();");
            }
            if (!wait_page("main", page_ + 1)) break;
        }
        reloading = false;
        flow.join();
        say(std::string("kept handing over while main reloaded: ") + (stuck ? "no" : "yes") + " (" +
            std::to_string(producer_.emitted() - flow_from) + " ticks)");
        if (!step("main listens after 10 reloads", !stuck && page_ == 11)) return;
        if (!ticks("after 10 reloads")) return;

        evaluate("main", kLateListen);
        if (!step("main listens after the late listen", wait_page("main", page_ + 1))) return;
        if (!ticks("after listens of the old page during its reload")) return;

        evaluate("main", kHang);
        if (!step("main listens to hang", news_.wait(30s, [&] { return news_.hang_listening; }))) return;
        const std::uint64_t hang_from = producer_.emitted();
        producer_.emit("hang");
        hang_event_ = producer_.emitted();
        if (!step("main runs hang", news_.wait(30s, [&] { return news_.hanging; }))) return;
        if (!kill_main()) return;
        const bool handed = producer_.all_handed_by(Clock::now() + 30s);
        say(std::string("handed over the event that the killed page was running: ") + (handed ? "yes" : "no") + " (" +
            std::to_string(producer_.handed() - hang_from) + " of 1)");
        const bool back = wait_page("main", page_ + 1, 60s);
        say(std::string("the page came back after its web process was killed: ") + (back ? "yes" : "no"));
        if (!back) return finish();
        if (!ticks("after its web process was killed")) return;

        // A page that takes its web process down as soon as it has loaded.
        std::this_thread::sleep_for(11s);
        for (int n = 1; n <= 4; ++n) {
            const auto killed = Clock::now();
            if (!kill_main()) return;
            if (!step("main listens after kill " + std::to_string(n), wait_page("main", page_ + 1, 120s))) return;
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(listened_at() - killed);
            say("crash loop: kill " + std::to_string(n) + ", the page was back after " +
                std::to_string(waited.count()) + " ms");
        }

        std::this_thread::sleep_for(11s);
        if (!kill_main()) return;
        if (!step("main listens after the quiet kill", wait_page("main", page_ + 1, 60s))) return;
        say("the page came back after a kill that followed 11 s without one: yes");
        if (!ticks("after a kill that followed 11 s without one")) return;
        if (!report("steady", "the steady window")) return;
        finish();
    }

private:
    bool make_window(const std::string& label) {
        shell::WindowSettings settings;
        settings.label = label;
        settings.title = label;
        settings.width = 400;
        settings.height = 300;
        auto window = app_.create_window(settings);
        if (!window) {
            say("cannot make window " + label + ": " + window.error());
            return false;
        }
        // The listeners go in once each page, with its bridge, has loaded.
        auto* state = new PageCount{label, 0};
        g_signal_connect_data(
            (*window)->web_view(), "load-changed",
            G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                if (event != WEBKIT_LOAD_FINISHED) return;
                auto* s = static_cast<PageCount*>(data);
                const std::string text = page_script(s->label, ++s->loaded);
                webkit_web_view_evaluate_javascript(view, text.c_str(), static_cast<gssize>(text.size()), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
            }),
            state, +[](gpointer data, GClosure*) { delete static_cast<PageCount*>(data); }, GConnectFlags{});
        return true;
    }

    // Waits for page `page` of the window (or a later one) to listen.
    bool wait_page(const std::string& label, int page, Clock::duration limit = 30s) {
        bool ok = news_.wait(limit, [&] { return news_.listening[label] >= page; });
        if (ok && label == "main") {
            std::lock_guard lock(news_.mutex);
            page_ = news_.listening[label];
        }
        return ok;
    }

    Clock::time_point listened_at() {
        std::lock_guard lock(news_.mutex);
        return news_.listened_at["main"];
    }

    void evaluate(const std::string& label, std::string script) {
        shell::run_on_main([this, label, script = std::move(script)] {
            if (auto* window = app_.window(label)) window->evaluate(script);
        });
    }

    // Kills the web process of window main; only a process that this process started and that is
    // not the steady window's.
    bool kill_main() {
        std::set<pid_t> main;
        for (pid_t p : web_processes()) {
            if (!steady_.count(p)) main.insert(p);
        }
        if (main.size() != 1) {
            say("web processes of the main window: " + std::to_string(main.size()));
            finish();
            return false;
        }
        ::kill(*main.begin(), SIGKILL);
        return true;
    }

    // Emits 20 ticks, each once the one before has been handed over, and reports how often the
    // page of main ran each of them.
    bool ticks(const std::string& when) {
        const std::uint64_t first = producer_.emitted() + 1;
        for (int i = 0; i < 20; ++i) {
            producer_.emit();
            if (!producer_.all_handed_by(Clock::now() + 30s)) {
                say(when + ": tick " + std::to_string(producer_.emitted()) + " was not handed over");
                finish();
                return false;
            }
        }
        first_tick_ = first;
        return report("main", when);
    }

    // "<when>: each tick ran <min> to <max> times; the other handler ran <n> times"
    bool report(const std::string& label, const std::string& when) {
        {
            std::lock_guard lock(news_.mutex);
            news_.reports.erase(label);
        }
        evaluate(label, kReport);
        nlohmann::json got;
        if (!news_.wait(30s, [&] { return news_.reports.count(label) > 0; })) {
            say(when + ": no report");
            finish();
            return false;
        }
        {
            std::lock_guard lock(news_.mutex);
            got = news_.reports[label];
        }
        // The steady window has run every tick there was; main's page only those since it loaded.
        const std::uint64_t from = label == "main" ? first_tick_ : 1;
        int least = -1, most = 0;
        for (std::uint64_t n = from; n <= producer_.emitted(); ++n) {
            const auto& runs = got["runs"];
            const std::string key = std::to_string(n);
            const int ran = runs.is_object() && runs.contains(key) ? runs[key].get<int>() : 0;
            // The hang event has a number of its own and is not a tick.
            if (n == hang_event_) continue;
            least = least < 0 ? ran : std::min(least, ran);
            most = std::max(most, ran);
        }
        say(when + ": each tick ran " + std::to_string(least) + " to " + std::to_string(most) +
            " times; the other handler ran " + std::to_string(got["wrong"].is_array() ? got["wrong"].size() : 0) +
            " times");
        return true;
    }

    bool step(const std::string& what, bool ok) {
        if (!ok) {
            say("gave up: " + what);
            finish();
        }
        return ok;
    }

    void finish() {
        say("done");
        app_.request_exit(0);
    }

    shell::App& app_;
    PageNews& news_;
    halven::test::PacedProducer producer_;
    std::set<pid_t> steady_;
    int page_ = 0;
    std::uint64_t first_tick_ = 1;
    std::uint64_t hang_event_ = 0;
};

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    ::alarm(200);  // a hung run ends here rather than in the test's time-out
    halven::log::set_sink([](halven::log::Level level, std::string_view target, std::string_view message) {
        say("log " + std::string(halven::log::level_name(level)) + " " + std::string(target) + ": " +
            std::string(message));
    });
    auto news = std::make_shared<PageNews>();

    shell::Builder builder;
    builder.invoke_handler([news](shell::App&, shell::Invocation& call) {
        std::lock_guard lock(news->mutex);
        if (call.command == "listening") {
            const std::string label = call.args.value("window", "");
            news->listening[label] = std::max(news->listening[label], call.args.value("page", 0));
            news->listened_at[label] = Clock::now();
        } else if (call.command == "report") {
            news->reports[call.window_label] = call.args;
        } else if (call.command == "hang-listening") {
            news->hang_listening = true;
        } else if (call.command == "hanging") {
            news->hanging = true;
        } else {
            return false;
        }
        news->changed.notify_all();
        call.reply.resolve(nullptr);
        return true;
    });
    std::shared_ptr<Driver> driver;
    builder.setup([news, &driver](shell::App& app) -> halven::Expected<void, std::string> {
        shell::WindowSettings settings;
        settings.label = "steady";
        settings.title = "steady";
        settings.width = 400;
        settings.height = 300;
        driver = std::make_shared<Driver>(app, *news);
        HALVEN_TRY(window, app.create_window(settings));
        g_signal_connect(window->web_view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                             if (event != WEBKIT_LOAD_FINISHED) return;
                             const std::string text = page_script("steady", 1);
                             webkit_web_view_evaluate_javascript(view, text.c_str(), static_cast<gssize>(text.size()),
                                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
                         }),
                         nullptr);
        std::thread([driver] { driver->run(); }).detach();
        return {};
    });

    return halven::test::run_with_only_event_commands(builder);
}
