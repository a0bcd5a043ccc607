// The builder: collects plugins, managed state and hooks, sets the plugins up in order and makes
// the application with its runtime, display, runtime folder and web context.
#include "platform/shell/app.hpp"
#include "platform/shell/app_parts.hpp"

#include "platform/shell/main_thread.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <mutex>

namespace halven::shell {
namespace {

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

    app->plugins_.push_back(make_event_plugin());
    app->plugins_.push_back(make_app_info_plugin());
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
    serve_app_scheme(web, *app);
    if (app->automation_) allow_webdriver(web, *app);
    app->web_context_ = web;
    return app;
}

}  // namespace halven::shell
