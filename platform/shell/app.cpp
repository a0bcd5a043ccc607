#include "platform/shell/app.hpp"

#include "platform/base/log.hpp"
#include "platform/shell/gobject_ptr.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/webview_window.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace halven::shell {
namespace {

constexpr std::string_view kTarget = "halven_shell";

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

// Page commands of the shell itself: event subscriptions and the application's identity.
class EventPlugin final : public Plugin {
public:
    std::string_view name() const override { return "event"; }
    bool invoke(App& app, const std::string& command, Invocation& call) override {
        const auto& args = call.args;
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
            call.reply.resolve(app.add_listener(*event, call.window_label, args["handler"].get<std::uint64_t>()));
            return true;
        }
        if (command == "unlisten") {
            auto event = event_arg();
            if (!event) return call.reply.reject("invalid args `event` for command `unlisten`"), true;
            if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
                return call.reply.reject("invalid args `eventId` for command `unlisten`"), true;
            }
            app.remove_listener(*event, args["eventId"].get<std::uint64_t>());
            call.reply.resolve(nullptr);
            return true;
        }
        if (command == "emit" || command == "emit_to") {
            auto event = event_arg();
            if (!event) return call.reply.reject("invalid args `event` for command `" + command + "`"), true;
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

class AppInfoPlugin final : public Plugin {
public:
    std::string_view name() const override { return "app"; }
    bool invoke(App& app, const std::string& command, Invocation& call) override {
        const auto& ctx = app.context();
        if (command == "name") return call.reply.resolve(ctx.product_name), true;
        if (command == "version") return call.reply.resolve(ctx.version), true;
        if (command == "identifier") return call.reply.resolve(ctx.identifier), true;
        if (command == "shell_version") return call.reply.resolve(HALVEN_SHELL_VERSION), true;
        return false;
    }
};

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(app->context().assets, path ? path : "");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The per-user folder for files that live as long as the application (the tray icon), owner only.
halven::Expected<std::string, std::string> user_runtime_folder(const std::string& identifier) {
    std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / identifier;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    if (ec) return halven::Unexpected("unable to create the runtime folder " + folder.string() + ": " + ec.message());
    return folder.string();
}

}  // namespace

// ---- Reply ---------------------------------------------------------------------------------

void Reply::answer(bool resolved, std::string text) const {
    if (!deliver_) return;
    Deliver deliver;
    {
        std::lock_guard lock(deliver_->mutex);
        deliver = std::exchange(deliver_->deliver, nullptr);
    }
    if (deliver) deliver(resolved, std::move(text));
}

void Reply::resolve_json(std::string json_text) const { answer(true, std::move(json_text)); }

void Reply::resolve(const nlohmann::json& value) const {
    answer(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::reject(std::string error) const { answer(false, std::move(error)); }

bool Reply::pending() const {
    if (!deliver_) return false;
    std::lock_guard lock(deliver_->mutex);
    return static_cast<bool>(deliver_->deliver);
}

// ---- Builder -------------------------------------------------------------------------------

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}
Builder& Builder::on_menu_event(MenuHandler handler) {
    menu_ = std::move(handler);
    return *this;
}
Builder& Builder::scheme(std::string scheme) {
    scheme_ = std::move(scheme);
    return *this;
}
Builder& Builder::bridge_global(std::string name) {
    bridge_global_ = std::move(name);
    return *this;
}
Builder& Builder::automation(bool allowed) {
    automation_ = allowed;
    return *this;
}
Builder& Builder::runtime_threads(unsigned threads) {
    runtime_threads_ = threads;
    return *this;
}

halven::Expected<AppHandle, std::string> Builder::build(ApplicationContext context) {
    mark_main_thread();
    AppHandle app(new App());
    app->context_ = std::move(context);
    app->state_ = std::move(state_);
    app->setup_ = std::move(setup_);
    app->invoke_ = std::move(invoke_);
    app->menu_ = std::move(menu_);
    app->scheme_ = std::move(scheme_);
    app->bridge_global_ = std::move(bridge_global_);
    app->automation_ = automation_;

    app->runtime_ = std::make_unique<halven::Runtime>(runtime_threads_);

    app->plugins_.push_back(std::make_unique<EventPlugin>());
    app->plugins_.push_back(std::make_unique<AppInfoPlugin>());
    for (auto& plugin : plugins_) app->plugins_.push_back(std::move(plugin));
    // A failed build is the end of the process, which the caller reports. The plugins set up so
    // far stay as they are (the log facility among them), so that the report reaches the log file.
    auto fail = [&app](std::string text) -> halven::Expected<AppHandle, std::string> {
        static std::mutex mutex;
        static std::vector<AppHandle> failed;
        std::lock_guard lock(mutex);
        failed.push_back(app);
        return halven::Unexpected(std::move(text));
    };
    for (auto& plugin : app->plugins_) {
        if (auto r = plugin->setup(*app); !r) return fail(std::string(plugin->name()) + ": " + r.error());
    }
    // After the plugins, so that a second launch hands over without a display or a runtime
    // folder, and a failure of either is logged to the file.
    if (!gtk_init_check(nullptr, nullptr)) return fail("unable to open a display");
    auto runtime_folder = user_runtime_folder(app->context_.identifier);
    if (!runtime_folder) return fail(runtime_folder.error());
    app->runtime_folder_ = std::move(*runtime_folder);

    WebKitWebContext* web = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web, app->scheme_.c_str(), serve_scheme_request, app.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, app->scheme_.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app->scheme_.c_str());
    if (app->automation_) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             auto* self = static_cast<App*>(data);
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, self->context().product_name.c_str());
                             auto v = self->context().package.version;
                             webkit_application_info_set_version(info, v.major, v.minor, v.patch);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer app_data) -> WebKitWebView* {
                                                  auto* owner = static_cast<App*>(app_data);
                                                  if (owner->windows_.empty()) return nullptr;
                                                  return owner->windows_.begin()->second->web_view();
                                              }),
                                              data);
                         }),
                         app.get());
    }
    app->web_context_ = web;
    return app;
}

// ---- App -----------------------------------------------------------------------------------

App::App() = default;

// A running application ends with _exit and never gets here; an application that was never run
// lets its workers go (the runtime's destructor) before its plugins and state are destroyed.
App::~App() { runtime_.reset(); }

void* App::web_context() { return web_context_; }

void App::emit(std::string_view event, std::string payload_json) {
    std::string name(event);
    run_on_main([self = handle(), name, payload = std::move(payload_json)] { self->deliver_event("", name, payload); });
}

void App::emit_to(std::string_view window_label, std::string_view event, std::string payload_json) {
    std::string label(window_label);
    std::string name(event);
    run_on_main([self = handle(), label, name, payload = std::move(payload_json)] {
        if (label.empty()) return;
        self->deliver_event(label, name, payload);
    });
}

void App::deliver_event(std::string_view only_window, std::string_view event, const std::string& payload_json) {
    std::vector<Listener> targets;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto& l : listeners_) {
            if (l.event == event && (only_window.empty() || l.window_label == only_window)) targets.push_back(l);
        }
    }
    for (const auto& l : targets) {
        WebviewWindow* window = this->window(l.window_label);
        if (!window) continue;
        const std::string script = "window[" + nlohmann::json(bridge_global_).dump() + "].__deliver(" +
                                   std::to_string(l.handler) + ",{\"event\":" + nlohmann::json(l.event).dump() +
                                   ",\"id\":" + std::to_string(l.event_id) + ",\"payload\":" + payload_json + "})";
        window->evaluate(script);
    }
}

std::uint64_t App::add_listener(std::string event, std::string window_label, std::uint64_t handler) {
    std::lock_guard lock(listeners_mutex_);
    std::uint64_t id = next_event_id_++;
    listeners_.push_back(Listener{std::move(event), std::move(window_label), id, handler});
    return id;
}

void App::remove_listener(std::string_view event, std::uint64_t event_id) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.event == event && l.event_id == event_id; });
}

void App::dispatch(Invocation call) {
    if (call.command.rfind("plugin:", 0) == 0) {
        if (auto allowed = check_plugin_call(context_.permissions, call.command, call.origin, call.window_label);
            !allowed) {
            call.reply.reject(allowed.error());
            return;
        }
        auto split = split_plugin_command(call.command);
        if (split) {
            for (auto& plugin : plugins_) {
                if (plugin->name() == split->plugin && plugin->invoke(*this, split->command, call)) return;
            }
        }
        call.reply.reject("Command " + call.command + " not found");
        return;
    }
    if (invoke_ && invoke_(*this, call)) return;
    call.reply.reject("Command " + call.command + " not found");
}

halven::Expected<WebviewWindow*, std::string> App::create_window(const WindowSettings& settings) {
    if (windows_.count(settings.label)) return halven::Unexpected("a window labelled " + settings.label + " already exists");
    auto window = WebviewWindow::create(*this, settings);
    if (!window) return halven::Unexpected(window.error());
    WebviewWindow* raw = window->get();
    windows_.emplace(settings.label, std::move(*window));
    return raw;
}

WebviewWindow* App::window(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

void App::window_destroyed(const std::string& label) {
    {
        std::lock_guard lock(listeners_mutex_);
        std::erase_if(listeners_, [&](const Listener& l) { return l.window_label == label; });
    }
    windows_.erase(label);
    if (windows_.empty()) {
        // The last window is gone: the application ends, as a desktop user expects.
        RunEvent event{RunEvent::Kind::ExitRequested, std::nullopt};
        if (on_event_) on_event_(*this, event);
        if (main_loop_) g_main_loop_quit(static_cast<GMainLoop*>(main_loop_));
    }
}

void App::activate_menu_item(const MenuItem& item) {
    switch (item.kind) {
        case MenuItem::Kind::Plain: {
            if (menu_) menu_(*this, MenuEvent{item.id});
            break;
        }
        case MenuItem::Kind::About: {
            GdkPixbuf* logo = nullptr;
            if (context_.default_window_icon) {
                const auto& icon = *context_.default_window_icon;
                logo = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr,
                                                nullptr);
            }
            GtkWidget* dialog = gtk_about_dialog_new();
            GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
            gtk_about_dialog_set_program_name(about, context_.product_name.c_str());
            gtk_about_dialog_set_version(about, context_.version.c_str());
            if (item.about.copyright) gtk_about_dialog_set_copyright(about, item.about.copyright->c_str());
            if (item.about.website) gtk_about_dialog_set_website(about, item.about.website->c_str());
            if (logo) {
                gtk_about_dialog_set_logo(about, logo);
                g_object_unref(logo);
            }
            g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
            gtk_widget_show(dialog);
            break;
        }
        case MenuItem::Kind::Quit: {
            // The desktop's terminate action: straight to the shell's clean-up, no menu event.
            if (main_loop_) g_main_loop_quit(static_cast<GMainLoop*>(main_loop_));
            break;
        }
        case MenuItem::Kind::Separator:
            break;
    }
}

halven::Expected<void, std::string> App::create_tray(const TrayOptions& options) {
    if (!on_main_thread()) return halven::Unexpected(std::string("the tray can only be created on the main thread"));
    if (options.icon.rgba.size() != std::size_t(options.icon.width) * options.icon.height * 4 || options.icon.width == 0) {
        return halven::Unexpected(std::string("the tray icon is not an RGBA image"));
    }
    // The indicator takes an icon file, not pixels.
    const std::string icon_path = runtime_folder_ + "/tray-icon.png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(options.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(options.icon.width), static_cast<int>(options.icon.height),
                                                 static_cast<int>(options.icon.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "unable to write the tray icon";
        g_clear_error(&error);
        return halven::Unexpected(text);
    }

    tray_items_ = options.menu;
    GtkWidget* menu = gtk_menu_new();
    for (std::size_t i = 0; i < tray_items_.size(); ++i) {
        const MenuItem& item = tray_items_[i];
        GtkWidget* widget = item.kind == MenuItem::Kind::Separator ? gtk_separator_menu_item_new()
                                                                   : gtk_menu_item_new_with_label(item.text.c_str());
        if (item.kind != MenuItem::Kind::Separator) {
            g_object_set_data(G_OBJECT(widget), "shell-item-index", GSIZE_TO_POINTER(i));
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                                 auto* self = static_cast<App*>(data);
                                 auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(w), "shell-item-index"));
                                 if (index < self->tray_items_.size()) self->activate_menu_item(self->tray_items_[index]);
                             }),
                             this);
        }
        if (item.kind == MenuItem::Kind::Plain) gtk_widget_set_name(widget, item.id.c_str());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    AppIndicator* indicator = app_indicator_new(context_.identifier.c_str(), icon_path.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return halven::Unexpected(std::string("unable to create the tray icon"));
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    (void)options.menu_on_left_click;  // an indicator always opens its menu on a click
    tray_ = indicator;
    tray_menu_ = menu;
    return {};
}

void App::request_exit(int code) {
    {
        std::lock_guard lock(loop_mutex_);
        if (loop_state_ == LoopState::Running) {
            run_on_main([self = handle(), code] {
                RunEvent event{RunEvent::Kind::ExitRequested, code};
                if (self->on_event_) self->on_event_(*self, event);
                if (self->main_loop_) g_main_loop_quit(static_cast<GMainLoop*>(self->main_loop_));
            });
            return;
        }
        // The loop has ended and the main thread is ending the process; a second end here would
        // run the exit hooks twice and race it for the status.
        if (loop_state_ == LoopState::Ended) return;
    }
    halven::log::error(kTarget, "failed to exit: the event loop is not running");
    end_process(code);
}

void App::after_setup(std::function<void()> fn) {
    {
        std::lock_guard lock(setup_mutex_);
        if (!set_up_) {
            after_setup_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void App::on_ready() {
    {
        std::lock_guard lock(loop_mutex_);
        loop_state_ = LoopState::Running;
    }
    RunEvent event{RunEvent::Kind::Ready, std::nullopt};
    if (on_event_) on_event_(*this, event);
    if (setup_) {
        if (auto r = setup_(*this); !r) {
            // Standard error alone is lost when the application was started from the desktop.
            const std::string text = "error while running the setup hook: " + r.error();
            halven::log::error(kTarget, text);
            std::fprintf(stderr, "%s\n", text.c_str());
            end_process(1);
        }
    }
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(setup_mutex_);
        set_up_ = true;
        held.swap(after_setup_);
    }
    for (auto& fn : held) fn();
}

void App::run(std::function<void(App&, RunEvent&)> on_event) {
    on_event_ = std::move(on_event);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    main_loop_ = loop;
    run_on_main([self = handle()] { self->on_ready(); });
    g_main_loop_run(loop);
    {
        std::lock_guard lock(loop_mutex_);
        loop_state_ = LoopState::Ended;
    }
    RunEvent event{RunEvent::Kind::Exit, std::nullopt};
    if (on_event_) on_event_(*this, event);
    end_process(0);
}

void App::end_process(int status) {
    if (ending_.exchange(true)) {
        // Another thread is already running the exit hooks and ends the process with its status.
        for (;;) ::pause();
    }
    for (auto& plugin : plugins_) plugin->on_exit(*this);
    std::fflush(nullptr);
    // Worker threads may still be inside tasks; ending here skips destructors that would race
    // with them.
    ::_exit(status);
}

}  // namespace halven::shell
