// shell_race_app <case>: the application, or a bare shell, with events timed around its start
// and its end, for shell_race_tests. Placed in out/bin beside halven-cli, so the application's
// own setup can start it. Lines on standard output report what happened; the process status is
// the one the application ended with.
//
// Cases:
//   launch-before-loop  a second launch is handed over once the single-instance listener is up
//                       and before the event loop starts, so before the setup hook runs;
//   launch-in-setup     a second launch is handed over inside the setup hook, before the
//                       application's own setup makes the main window;
//   exit-after-loop     an exit request arrives on a runtime worker after the loop has ended,
//                       while the main thread runs the exit hooks;
//   slow-end            a bare shell with the single-instance plugin prints "primary" when it
//                       runs, asks to end at once and prints "ending" from an exit hook that
//                       then holds its end for 1 s, as a window's web process may; a launch
//                       that hands over to a running instance prints nothing and ends with 0;
//   closing <plan> <tag>  a bare shell with the single-instance plugin and the main window; prints
//                       "primary <tag>" once it runs and "handled <tag of the launch>" once the
//                       second-instance callback has done its window work. Plans:
//                       hold: holds its main thread (printing "held") until it has read two
//                             launches, then closes its window before it turns to them;
//                       free: closes its window as soon as it has accepted a launch, racing it;
//                       later: neither (a launch that may become the primary); ends after 30 s.
// The first two hold the main thread until the running instance has read the second launch,
// then let the start go on; the launch is answered only once the application has carried it
// out, and the application ends once it has been answered.
#include "platform/base/log.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/webview_window.hpp"
#include "src/lib/lib.hpp"

#include <boost/asio/post.hpp>

#include <gtk/gtk.h>

#include <linux/sockios.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace shell = halven::shell;

std::atomic<bool> setup_returned{false};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The rendezvous socket of this application, as its single-instance plugin uses it.
std::filesystem::path socket_path_of(const shell::App& app) {
    auto folder = shell::rendezvous_folder(app.context().identifier, std::getenv("XDG_RUNTIME_DIR"));
    if (!folder) return {};
    return shell::single_instance_socket_path(*folder, app.context().identifier);
}

void end_own_children();

// Hands a launch to the running instance as a second process does, speaking its wire form, and
// returns once the instance has read all of it (nothing of it is left unread on the way). A
// thread of its own then waits for the answer, says whether the launch was taken and ends the
// application.
void hand_over_second_launch(shell::App& app) {
    const auto path = socket_path_of(app);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return say(std::string("second launch cannot connect: ") + std::strerror(errno));
    }
    const std::string message = shell::encode_launch(shell::SecondLaunch{{"second"}, "/"});
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        return say("second launch not sent");
    }
    ::shutdown(fd, SHUT_WR);
    int unread = 1;
    for (int i = 0; i < 5000 && ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    if (unread > 0) say("second launch not read");
    std::thread([fd, &app] {
        pollfd ready{fd, POLLIN, 0};
        char answer = 0;
        const bool taken =
            ::poll(&ready, 1, 30000) == 1 && ::recv(fd, &answer, 1, 0) == 1 && answer == shell::kLaunchTaken;
        ::close(fd);
        say(std::string("second launch handed over: ") + (taken ? "yes" : "no"));
        end_own_children();
        app.request_exit(0);
    }).detach();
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
        halven::lib::on_second_instance(app, std::move(args), std::move(cwd));
        // Once setup is done the window must be there, made once.
        for (int i = 0; i < 200 && !setup_returned; ++i) std::this_thread::sleep_for(50ms);
        const bool window = shell::call_on_main([&app] { return halven::lib::get_main_window(app) != nullptr; });
        say(std::string("launch handled after setup: ") + (after_setup ? "yes" : "no"));
        say(std::string("main window: ") + (window ? "yes" : "no"));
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

// This process's connections accepted on `path`: all of them, or only those read to their end
// (the listener has the whole launch, which now waits for its answer).
int accepted_launches(const std::filesystem::path& path, bool read_to_end) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return 0;
    int count = 0;
    while (dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        if (entry->d_name[0] == '.' || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_un address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX ||
            path.string() != address.sun_path)
            continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) continue;
        char byte;
        if (!read_to_end || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++count;
    }
    ::closedir(fds);
    return count;
}

// As the window manager's close button does: a delete event, handled at once, destroys the window.
void close_main_window(shell::App& app) {
    shell::WebviewWindow* window = halven::lib::get_main_window(app);
    if (!window) return say("no main window to close");
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window->native_window()))));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

int closing_case(const std::string& plan, const std::string& tag) {
    if (plan == "later") ::alarm(30);
    shell::Builder builder;
    builder.plugin(std::make_unique<shell::SingleInstancePlugin>(
        [](shell::App& app, std::vector<std::string> args, std::string cwd) {
            const std::string from = args.empty() ? "?" : args.back();
            halven::lib::on_second_instance(app, std::move(args), std::move(cwd));
            say("handled " + from);
        }));
    builder.setup([plan, tag](shell::App& app) -> halven::Expected<void, std::string> {
        if (auto made = halven::lib::create_main_window(app); !made) return made;
        say("primary " + tag);
        const auto path = socket_path_of(app);
        if (plan == "hold") {
            shell::run_on_main([&app, path] {
                say("held");
                const auto limit = std::chrono::steady_clock::now() + 20s;
                while (accepted_launches(path, true) < 2 && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(2ms);
                }
                close_main_window(app);
            });
        } else if (plan == "free") {
            std::thread([&app, path] {
                const auto limit = std::chrono::steady_clock::now() + 20s;
                while (accepted_launches(path, false) < 1 && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(1ms);
                }
                shell::run_on_main([&app] { close_main_window(app); });
            }).detach();
        }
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
    if (which == "closing" && argc == 4) return closing_case(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: shell_race_app launch-before-loop|launch-in-setup|exit-after-loop|slow-end|"
                 "closing hold|free|later <tag>\n");
    return 2;
}
