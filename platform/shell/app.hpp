// The application shell: a builder that collects plugins, managed state and hooks; the running
// application with its event loop, windows, tray, page bridge and asynchronous runtime.
//
// The shell is generic: it knows windows, pages, plugins and a compiled-in context, nothing of
// what the application does. Threads: the GTK main loop owns windows, tray, menus and dialogs;
// one io_context run by a pool of workers (runtime()) carries the application's tasks.
//
// App's parts live in files named after their job: builder.cpp (building, the plugins set up),
// app.cpp (the plugin host: page calls, windows), reply.cpp, event_bus.cpp, app_info_plugin.cpp,
// scheme_server.cpp, tray.cpp (tray and About panel), webdriver_hook.cpp, event_loop.cpp and
// exit_paths.cpp.
#pragma once

#include "platform/base/expected.hpp"
#include "platform/base/runtime.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/permissions.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

// The GLib, GTK, WebKitGTK and AppIndicator handles App keeps, by their C struct names, so that
// this header needs none of their headers.
struct _AppIndicator;
struct _GMainLoop;
struct _GtkWidget;
struct _WebKitWebContext;
using AppIndicator = _AppIndicator;
using GMainLoop = _GMainLoop;
using GtkWidget = _GtkWidget;
using WebKitWebContext = _WebKitWebContext;

namespace halven::shell {

class App;
class WebviewWindow;
using AppHandle = std::shared_ptr<App>;

// The one answer to one page call. Callable from any thread; the first answer wins, later ones
// are ignored. Resolve texts are JSON; reject texts are plain strings, which the page receives as
// they are.
class Reply {
public:
    using Deliver = std::function<void(bool resolved, std::string text)>;
    Reply() = default;
    explicit Reply(Deliver deliver) : deliver_(std::make_shared<Once>(std::move(deliver))) {}

    void resolve_json(std::string json_text) const;
    void resolve(const nlohmann::json& value) const;
    void reject(std::string error) const;
    bool pending() const;

private:
    struct Once {
        explicit Once(Deliver d) : deliver(std::move(d)) {}
        std::mutex mutex;
        Deliver deliver;
    };
    void answer(bool resolved, std::string text) const;
    std::shared_ptr<Once> deliver_;
};

struct Invocation {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::string window_label;
    Origin origin = Origin::Local;
    Reply reply;
};

struct MenuEvent {
    std::string id;
};

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    std::optional<int> code;  // ExitRequested: the requested code, none when the last window closed
};

class Plugin {
public:
    virtual ~Plugin() = default;
    // The <name> of "plugin:<name>|<command>".
    virtual std::string_view name() const = 0;
    // Called in registration order while the application is built, on the main thread.
    virtual halven::Expected<void, std::string> setup(App&) { return {}; }
    // A permitted page call of one of this plugin's commands; false when there is no such command.
    virtual bool invoke(App&, const std::string& /*command*/, Invocation&) { return false; }
    // Main thread, once, as soon as the application has decided to end and before its loop
    // stops: refuse work from outside that the loop would no longer carry out.
    virtual void on_exit_begins(App&) {}
    // The shell's clean-up when the loop has ended.
    virtual void on_exit(App&) {}
};

struct WindowSettings {
    std::string label;
    std::string page = "index.html";  // path on our own scheme
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
};

struct Rgba {
    double red = 1, green = 1, blue = 1, alpha = 1;
};

// Tray menu entries. About and Quit are handled by the shell and send no menu event.
struct AboutMetadata {
    std::optional<std::string> copyright;
    std::optional<std::string> website;
};

struct MenuItem {
    enum class Kind { Plain, Separator, About, Quit };
    Kind kind = Kind::Plain;
    std::string id;
    std::string text;
    AboutMetadata about;

    static MenuItem plain(std::string id, std::string text) {
        return {Kind::Plain, std::move(id), std::move(text), {}};
    }
    static MenuItem separator() { return {Kind::Separator, {}, {}, {}}; }
    static MenuItem about_item(std::string text, AboutMetadata metadata) {
        return {Kind::About, {}, std::move(text), std::move(metadata)};
    }
    static MenuItem quit(std::string text) { return {Kind::Quit, {}, std::move(text), {}}; }
};

struct TrayOptions {
    RgbaImage icon;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;
};

class Builder {
public:
    using SetupHook = std::function<halven::Expected<void, std::string>(App&)>;
    using InvokeHandler = std::function<bool(App&, Invocation&)>;
    using MenuHandler = std::function<void(App&, const MenuEvent&)>;

    Builder();
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        state_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(state));
        return *this;
    }
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& on_menu_event(MenuHandler handler);
    // The page's own URI scheme (default "app") and the name of the page-side bridge object.
    Builder& scheme(std::string scheme);
    Builder& bridge_global(std::string name);
    // Lets a WebDriver session drive the windows; off unless asked for.
    Builder& automation(bool allowed);
    Builder& runtime_threads(unsigned threads);

    // Initialises GTK, sets up the plugins in the order registered and returns the application.
    // A plugin may end the process here (a second launch hands over and exits with status 0).
    halven::Expected<AppHandle, std::string> build(ApplicationContext context);

private:
    friend class App;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
    SetupHook setup_;
    InvokeHandler invoke_;
    MenuHandler menu_;
    std::string scheme_ = "app";
    std::string bridge_global_ = "__SHELL__";
    bool automation_ = false;
    unsigned runtime_threads_ = 0;
};

class App : public std::enable_shared_from_this<App> {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const ApplicationContext& context() const { return context_; }
    boost::asio::io_context& runtime() { return runtime_->context(); }
    AppHandle handle() { return shared_from_this(); }

    template <class T>
    T& state() {
        auto it = state_.find(std::type_index(typeid(T)));
        if (it == state_.end()) std::abort();  // a missing registration is a programming error
        return *static_cast<T*>(it->second.get());
    }
    template <class T>
    T* find_plugin() {
        for (auto& p : plugins_) {
            if (auto* typed = dynamic_cast<T*>(p.get())) return typed;
        }
        return nullptr;
    }

    // Any thread. Delivers the event to every page listener of every window (or of one window).
    void emit(std::string_view event, std::string payload_json);
    // The same, then calls `handed_over` on the main thread once every listening page has run
    // the event (at once when there is none); a page that goes first (its window closes, another
    // document replaces it, its web process ends) counts as done with it. Never called when the
    // loop ends first.
    void emit(std::string_view event, std::string payload_json, std::function<void()> handed_over);
    void emit_to(std::string_view window_label, std::string_view event, std::string payload_json);

    // Any thread; returns at once. The loop ends (status 0) once the request reaches it; when it
    // cannot, the shell logs "failed to exit: " with the reason, cleans up and ends the process
    // with `code`. A request that comes once the loop has ended changes nothing: the process is
    // already ending with the status of the end that ended the loop.
    void request_exit(int code);

    // Any thread. Runs `fn` once the setup hook has returned: at once when it has, otherwise on
    // the main thread right after it returns. Lets plugins hold back work that must not overtake
    // the setup hook (a second launch must find the window that setup makes).
    void after_setup(std::function<void()> fn);

    // Hands the main thread to the event loop; never returns.
    [[noreturn]] void run(std::function<void(App&, RunEvent&)> on_event);

    // Main thread (other threads: through call_on_main).
    halven::Expected<WebviewWindow*, std::string> create_window(const WindowSettings& settings);
    WebviewWindow* window(std::string_view label) const;
    halven::Expected<void, std::string> create_tray(const TrayOptions& options);

    // The bridge: one page call from a window, answered exactly once.
    void dispatch(Invocation invocation);

    // Page event listeners (the core event plugin). They belong to the document that made them:
    // its window drops them when that document goes.
    std::uint64_t add_listener(std::string event, std::string window_label, std::uint64_t handler);
    void remove_listener(std::string_view event, std::uint64_t event_id);
    void drop_listeners(std::string_view window_label);

    const std::string& scheme() const { return scheme_; }
    const std::string& bridge_global() const { return bridge_global_; }
    bool automation_allowed() const { return automation_; }
    const std::string& runtime_folder() const { return runtime_folder_; }

    // Called by windows.
    void window_destroyed(const std::string& label);
    WebKitWebContext* web_context() const { return web_context_; }

private:
    friend class Builder;
    friend void allow_webdriver(WebKitWebContext* web, App& app);
    App();
    void on_ready();
    // Main thread: the ExitRequested event (`code` none: the last window closed), then the end of
    // the loop; quit_loop alone ends it without the event.
    void exit_requested(std::optional<int> code);
    void quit_loop();
    // Main thread: the plugins' on_exit_begins, once.
    void begin_exit();
    [[noreturn]] void end_process(int status);
    void deliver_event(std::string_view only_window, std::string_view event, const std::string& payload_json,
                       std::function<void()> handed_over = {});
    void activate_menu_item(const MenuItem& item);

    ApplicationContext context_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
    Builder::SetupHook setup_;
    Builder::InvokeHandler invoke_;
    Builder::MenuHandler menu_;
    std::string scheme_;
    std::string bridge_global_;
    bool automation_ = false;
    std::string runtime_folder_;

    std::unique_ptr<halven::Runtime> runtime_;

    std::map<std::string, std::unique_ptr<WebviewWindow>, std::less<>> windows_;
    // Not owned: they live until the process ends with _exit.
    WebKitWebContext* web_context_ = nullptr;
    GMainLoop* main_loop_ = nullptr;
    AppIndicator* tray_ = nullptr;
    GtkWidget* tray_menu_ = nullptr;
    std::vector<MenuItem> tray_items_;
    std::function<void(App&, RunEvent&)> on_event_;

    std::mutex loop_mutex_;
    enum class LoopState { NotStarted, Running, Ended } loop_state_ = LoopState::NotStarted;
    // Set by the one end that runs the exit hooks and ends the process.
    std::atomic<bool> ending_{false};
    bool exit_begun_ = false;  // main thread

    std::mutex setup_mutex_;
    bool set_up_ = false;
    std::vector<std::function<void()>> after_setup_;

    struct Listener {
        std::string event;
        std::string window_label;
        std::uint64_t event_id;
        std::uint64_t handler;
    };
    std::mutex listeners_mutex_;
    std::vector<Listener> listeners_;
    std::uint64_t next_event_id_ = 1;
};

}  // namespace halven::shell
