/*
 * Wires up the desktop application: application_builder registers the plugins, the shared
 * AppState, the setup hook and the command dispatcher; application_context builds the generated
 * context on a thread with an 8 MiB stack; run builds the app from both and runs it. The setup
 * hook makes the tray and starts halven-cli as a sidecar on a loopback port. It then spawns one
 * task that logs the sidecar's standard error and ends the app when it terminates, and another
 * that connects to it, before opening the main window. Commands from the page go through
 * dispatch_to_core to api::invoke_handler with the single handle from app_shell.
 */
#include "src/lib/lib.hpp"

#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/webview_window.hpp"
#include "src/api/app_state.hpp"
#include "src/api/dispatcher.hpp"
#include "src/lib/backend/backend.hpp"
#include "src/lib/generated/generated_assets.hpp"
#include "src/lib/generated/generated_context.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace halven::lib {
namespace {

constexpr const char* kTarget = kLibLogTarget;
constexpr const char* kMainLabel = "main";

// A fatal stop: the message and the error on standard error and in the log, then the end.
[[noreturn]] void stop(const std::string& message, const std::string& error) {
    const std::string text = message + ": " + error;
    halven::log::error(kTarget, text);
    std::fprintf(stderr, "%s\n", text.c_str());
    // _Exit runs no destructors or atexit handlers and flushes nothing, so every stdio stream is
    // flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(1);
}

// The next event of the API process, taken without blocking a runtime worker.
boost::asio::awaitable<std::optional<shell::CommandEvent>> next_event(shell::CommandEvents& events) {
    // Kept in a local (GCC 12: see platform/base/compiler_workarounds.hpp).
    auto initiation = [&events](auto handler) {
        // The handler goes into a shared_ptr so that the receive callback, which captures by copy,
        // and the posted lambda share that one handler.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        events.async_receive([shared](std::optional<shell::CommandEvent> event) {
            auto executor = boost::asio::get_associated_executor(*shared);
            // The result is posted to the handler's associated executor, so the coroutine resumes
            // there and not on whichever thread delivered the event.
            boost::asio::post(executor, [shared, event = std::move(event)]() mutable { (*shared)(std::move(event)); });
        });
    };
    auto event = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                      void(std::optional<shell::CommandEvent>)>(
        initiation, boost::asio::use_awaitable);
    co_return event;
}

void bring_main_window_forward(shell::App& app) {
    // Runs on the main thread: an existing main window is focused, otherwise a new one is created;
    // either failure is only logged.
    shell::call_on_main([&app] {
        if (shell::WebviewWindow* window = get_main_window(app)) {
            if (auto focused = window->set_focus(); !focused) {
                halven::log::error(kTarget, "Failed to set focus on the window: " + focused.error());
            }
            return;
        }
        if (auto created = create_main_window(app); !created) {
            halven::log::error(kTarget, "Failed to create main window " + created.error());
        }
    });
}

bool dispatch_to_core(shell::App& app, shell::Invocation& call) {
    // The responder keeps its own copy of the Reply, so the answer can still be sent after this
    // function has returned.
    shell::Reply reply = call.reply;
    api::Responder responder([reply](api::Answer answer) {
        if (answer.kind == api::Answer::Kind::Resolve) {
            reply.resolve_json(std::move(answer.text));
        } else {
            reply.reject(std::move(answer.text));
        }
    });
    // The result goes back to the shell unchanged; it is false when no handler matches the
    // command's name.
    return api::invoke_handler(app_shell(app), call.command, api::Payload(std::move(call.args)), responder);
}

// Lives on the stack of application_context, which joins the thread before reading context, so the
// pointer handed to the thread stays valid.
struct ContextJob {
    shell::AssetTable assets;
    std::optional<shell::ApplicationContext> context;
};

void* context_thread_main(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    // No exception is let out of the thread's start routine. Any failure becomes an empty context,
    // which application_context turns into exit status 101.
    try {
        job->context = generated::generated_context_thread_body(std::move(job->assets));
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

}  // namespace

// Binding port 0 lets the kernel choose a port. A failed socket, bind, listen or getsockname gives
// nullopt, which setup replaces with 8800.
std::optional<std::uint16_t> find_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    std::optional<std::uint16_t> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 128) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Runs until the event stream ends. Standard error lines go to the info log; a termination is
// logged and requests exit code 1; standard output and error events are ignored.
boost::asio::awaitable<void> watch_api_process_events(std::shared_ptr<shell::CommandEvents> events,
                                                      std::shared_ptr<api::Shell> app) {
    for (;;) {
        auto event = co_await next_event(*events);
        // A nullopt event means the stream has ended, so the task finishes.
        if (!event) co_return;
        switch (event->kind) {
            case shell::CommandEvent::Kind::Stderr:
                // Each broken piece of a line shows as U+FFFD; the rest of the line, a NUL byte
                // included, is logged as it came.
                halven::log::info(kTarget, halven::to_valid_utf8(event->line.data(), event->line.size()));
                break;
            case shell::CommandEvent::Kind::Terminated:
                halven::log::error(
                    kTarget, "HALVEN API process terminated with exit code: " + shell::describe_termination(*event));
                app->request_exit(1);
                break;
            case shell::CommandEvent::Kind::Stdout:
            case shell::CommandEvent::Kind::Error:
                break;
        }
    }
}

// Null when no window with the "main" label exists.
shell::WebviewWindow* get_main_window(shell::App& app) { return app.window(kMainLabel); }

// A failure to create the window returns early through HALVEN_TRY with its error. The background
// colour's channels are 0–255 values scaled to 0–1, fully opaque.
halven::Expected<void, std::string> create_main_window(shell::App& app) {
    shell::WindowSettings settings;
    settings.label = kMainLabel;
    settings.page = "index.html";
    settings.title = "HALVEN Control Zezodov";
    settings.width = 520;
    settings.height = 930;
    settings.min_size = std::make_pair(515, 400);
    HALVEN_TRY(window, app.create_window(settings));
    return window->set_background_color(shell::Rgba{5.0 / 255.0, 0.0, 76.0 / 255.0, 1.0});
}

// The second instance's arguments and string are ignored; only the existing window is brought
// forward, or a new one is made.
void on_second_instance(shell::App& app, std::vector<std::string>, std::string) { bring_main_window_forward(app); }

// Only the "show" item is handled here; any other id is logged as a warning.
void on_menu_event(shell::App& app, const shell::MenuEvent& event) {
    if (event.id == "show") {
        bring_main_window_forward(app);
        return;
    }
    halven::log::warn(kTarget, "menu item \"" + event.id + "\" not handled");
}

halven::Expected<void, std::string> setup(shell::App& app) {
    // The accessory activation policy (no Dock icon, no menu bar) has no counterpart here: the
    // application shows itself through its tray icon and its window only.
    shell::AboutMetadata about;
    about.copyright = "Copyright \u00a9 2026 HALVEN Control";
    about.website = "https://halvencontrol.example";

    // Without a default window icon no tray icon can be made, and the application stops with
    // status 1.
    const auto& icon = app.context().default_window_icon;
    if (!icon) stop("the application context has no default window icon", "cannot create the tray icon");
    shell::TrayOptions tray;
    tray.icon = *icon;
    tray.menu = {shell::MenuItem::plain("show", "Manage Connections"), shell::MenuItem::separator(),
                 shell::MenuItem::about_item("About", about), shell::MenuItem::quit("Quit")};
    tray.menu_on_left_click = true;
    // A tray failure ends setup with that error, before any port is chosen or the API process is
    // started.
    if (auto created = app.create_tray(tray); !created) return created;

    // Falls back to 8800 when no port was found; the same port builds both the process address
    // here and the endpoint below.
    const std::uint16_t port = find_free_port().value_or(8800);
    const std::string address = "127.0.0.1:" + std::to_string(port);

    auto* processes = app.find_plugin<shell::ChildProcessPlugin>();
    if (!processes) stop("Unable to locate HALVEN API process", "the child-process plugin is not registered");
    auto command = processes->sidecar("halven-cli");
    if (!command) stop("Unable to locate HALVEN API process", command.error());
    command->args({"api", "--grpc-addr", address}).env("NO_COLOR", "1");
    auto spawned = command->spawn();
    // Any failure to find or spawn the sidecar stops the application with status 1.
    if (!spawned) stop("Unable to spawn HALVEN API process", spawned.error());
    // Our end of its standard input closes here; nothing of ours can stop it from now on.
    spawned->child.reset();

    auto handle = app_shell(app);
    boost::asio::co_spawn(app.runtime(), watch_api_process_events(spawned->events, handle), boost::asio::detached);

    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
    // The endpoint text is only checked here; connect_backend is given the string itself.
    if (auto parsed = shell::Url::parse(endpoint); !parsed) stop("Invalid channel URL", parsed.error());
    boost::asio::co_spawn(app.runtime(), connect_backend(endpoint, handle), boost::asio::detached);

    // A window failure is only logged and setup still succeeds, so the tray's "show" item can
    // create the window later.
    if (auto window = create_main_window(app); !window) {
        halven::log::error(kTarget, "Failed to create main window " + window.error());
    }
    return {};
}

shell::Builder application_builder(Hooks hooks) {
    shell::Builder builder;
    builder.plugin(std::make_unique<shell::LogPlugin>(40000, halven::log::Level::Info));
    builder.plugin(std::make_unique<shell::DialogPlugin>());
    builder.plugin(std::make_unique<shell::SingleInstancePlugin>(std::move(hooks.on_second_instance)));
    // The one AppState that AppShell::app_state() later returns to the command handlers and to the
    // connection task.
    builder.manage(std::make_shared<api::AppState>());
    builder.setup(std::move(hooks.setup));
    builder.plugin(std::make_unique<shell::ChildProcessPlugin>());
    builder.invoke_handler(dispatch_to_core);
    builder.on_menu_event(on_menu_event);
    builder.bridge_global("__ZEZODOV__");
    // WebDriver may drive the window only when asked for; this is the one variable of our own.
    const char* automation = std::getenv("HALVEN_ZEZODOV_AUTOMATION");
    // Automation is on only when HALVEN_ZEZODOV_AUTOMATION is exactly "1"; unset or any other
    // value leaves it off.
    builder.automation(automation && std::strcmp(automation, "1") == 0);
    return builder;
}

// Builds the generated context on its own thread with an 8 MiB stack and waits for it. If that
// thread cannot be created, the application stops with status 1; if the build fails, it exits with
// 101.
shell::ApplicationContext application_context() {
    ContextJob job{generated::build_asset_table(), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attributes, context_thread_main, &job); rc != 0) {
        stop("unable to create thread with 8MiB stack", std::strerror(rc));
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the generated application context failed during creation\n");
        std::fflush(nullptr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

void run() {
    shell::Builder builder = application_builder();
    auto app = builder.build(application_context());
    // A build error stops the process with status 1; otherwise the app runs with an event callback
    // that does nothing.
    if (!app) stop("error while building application", app.error());
    (*app)->run([](shell::App&, shell::RunEvent&) {});
}

// Only calls run.
void entry_point() { run(); }

}  // namespace halven::lib
