// shell_race_app <case>: the application, or a bare shell, with events timed around its start
// and its end, for shell_race_tests. Placed in out/bin beside halven-cli, so the application's
// own setup can start it. Lines on standard output report what happened; the process status is
// the one the application ended with.
//
// Cases:
//   launch-before-loop  a second launch is handed over once the single-instance listener is up
//                       and before the event loop starts, so before the setup hook runs; the
//                       loop starts 0.5 s after its callback has begun;
//   launch-in-setup     a second launch is handed over inside the setup hook, before the
//                       application's own setup makes the main window;
//   exit-after-loop     an exit request arrives on a runtime worker after the loop has ended,
//                       while the main thread runs the exit hooks;
//   slow-end            a bare shell with the single-instance plugin prints "primary" when it
//                       runs, asks to end at once and prints "ending" from an exit hook that
//                       then holds its end for 1 s, as a window's web process may; a launch
//                       that hands over to a running instance prints nothing and ends with 0.
// The first two wait up to 2 s for the second launch's callback to begin (it may be held back
// until setup has returned), then let the start go on.
#include "platform/base/log.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/plugins.hpp"
#include "src/lib/lib.hpp"

#include <boost/asio/post.hpp>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace shell = halven::shell;

std::atomic<bool> setup_returned{false};
std::promise<void> launch_started;
std::atomic<bool> launch_started_set{false};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void note_launch_started() {
    if (!launch_started_set.exchange(true)) launch_started.set_value();
}

// Hands a launch to the running instance the way a second process does, then gives its callback
// up to 2 s to start.
void hand_over_second_launch(const shell::App& app) {
    auto folder = shell::rendezvous_folder(app.context().identifier, std::getenv("XDG_RUNTIME_DIR"));
    if (!folder) return say("no rendezvous folder: " + folder.error());
    auto path = shell::single_instance_socket_path(*folder, app.context().identifier);
    shell::SingleInstance::Role role = shell::SingleInstance::Role::Primary;
    auto handed = shell::SingleInstance::acquire(path, shell::SecondLaunch{{"second"}, "/"}, nullptr, role);
    say(std::string("second launch handed over: ") +
        (handed && role == shell::SingleInstance::Role::HandedOver ? "yes" : "no"));
    auto started = launch_started.get_future();
    if (started.wait_for(2s) != std::future_status::ready) return;
    // The callback asks the main thread for the window work, which takes it microseconds; the
    // main thread is held here meanwhile, so that request is queued before the loop's start.
    std::this_thread::sleep_for(500ms);
}

// The API processes that this process started (the application's setup starts one), ended by pid.
void end_own_children() {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    const std::string parent = std::to_string(::getpid());
    while (dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        // After ") " come the state and the parent's pid.
        std::size_t start = text.find(' ', close + 2);
        if (start == std::string::npos) continue;
        std::size_t end = text.find(' ', start + 1);
        if (text.substr(start + 1, end - start - 1) == parent) ::kill(std::stoi(pid), SIGKILL);
    }
    ::closedir(proc);
}

// Builds the application from `builder` with the application's own context, calls `before_loop`
// and runs it; returns only when the build fails.
int build_and_run(shell::Builder& builder, const std::function<void(shell::App&)>& before_loop = {}) {
    auto app = builder.build(halven::lib::application_context());
    if (!app) {
        say("build failed: " + app.error());
        return 1;
    }
    if (before_loop) before_loop(**app);
    (*app)->run([](shell::App&, shell::RunEvent&) {});
}

int launch_case(const std::string& which) {
    halven::lib::Hooks hooks;
    hooks.setup = [which](shell::App& app) -> halven::Expected<void, std::string> {
        if (which == "launch-in-setup") hand_over_second_launch(app);
        auto result = halven::lib::setup(app);
        setup_returned = true;
        say("setup returned");
        return result;
    };
    hooks.on_second_instance = [](shell::App& app, std::vector<std::string> args, std::string cwd) {
        const bool after_setup = setup_returned;
        note_launch_started();
        halven::lib::on_second_instance(app, std::move(args), std::move(cwd));
        // Once setup is done the window must be there, made once.
        for (int i = 0; i < 200 && !setup_returned; ++i) std::this_thread::sleep_for(50ms);
        const bool window = shell::call_on_main([&app] { return halven::lib::get_main_window(app) != nullptr; });
        say(std::string("launch handled after setup: ") + (after_setup ? "yes" : "no"));
        say(std::string("main window: ") + (window ? "yes" : "no"));
        end_own_children();
        app.request_exit(0);
    };
    auto builder = halven::lib::application_builder(std::move(hooks));
    return build_and_run(builder, [which](shell::App& app) {
        if (which == "launch-before-loop") hand_over_second_launch(app);
    });
}

// Counts its exit hook and, the first time, has a runtime worker request an exit while the main
// thread is still inside the hook.
class LateExitPlugin final : public shell::Plugin {
public:
    std::string_view name() const override { return "late-exit"; }
    void on_exit(shell::App& app) override {
        const int call = ++calls_;
        say("exit hook " + std::to_string(call));
        if (call != 1) return;
        std::promise<void> returned;
        auto done = returned.get_future();
        boost::asio::post(app.runtime(), [&app, &returned] {
            app.request_exit(3);
            returned.set_value();
        });
        say(done.wait_for(10s) == std::future_status::ready ? "late request returned" : "late request did not return");
    }

private:
    std::atomic<int> calls_{0};
};

int exit_case() {
    shell::Builder builder;
    builder.plugin(std::make_unique<LateExitPlugin>());
    builder.setup([](shell::App& app) -> halven::Expected<void, std::string> {
        app.request_exit(1);
        return {};
    });
    return build_and_run(builder);
}

// Registered after the single-instance plugin, so its exit hook runs after that plugin's.
class SlowEndPlugin final : public shell::Plugin {
public:
    std::string_view name() const override { return "slow-end"; }
    void on_exit(shell::App&) override {
        say("ending");
        std::this_thread::sleep_for(1s);
    }
};

int slow_end_case() {
    shell::Builder builder;
    builder.plugin(std::make_unique<shell::SingleInstancePlugin>(nullptr));
    builder.plugin(std::make_unique<SlowEndPlugin>());
    builder.setup([](shell::App& app) -> halven::Expected<void, std::string> {
        say("primary");
        app.request_exit(0);
        return {};
    });
    return build_and_run(builder);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ::alarm(90);  // a hung case ends here rather than in the test's time-out
    const std::string which = argc > 1 ? argv[1] : "";
    if (which == "launch-before-loop" || which == "launch-in-setup") return launch_case(which);
    if (which == "exit-after-loop") return exit_case();
    if (which == "slow-end") return slow_end_case();
    std::fprintf(stderr, "usage: shell_race_app launch-before-loop|launch-in-setup|exit-after-loop|slow-end\n");
    return 2;
}
