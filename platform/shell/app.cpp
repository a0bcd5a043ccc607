// The plugin host: page calls to the plugins and the application's command handler, and the
// windows the application holds.
#include "platform/shell/app.hpp"

#include "platform/shell/webview_window.hpp"

namespace halven::shell {

App::App() = default;

// A running application ends with _exit and never gets here; an application that was never run
// lets its workers go (the runtime's destructor) before its plugins and state are destroyed.
App::~App() { runtime_.reset(); }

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
    if (windows_.count(settings.label))
        return halven::Unexpected("a window labelled " + settings.label + " already exists");
    HALVEN_TRY(window, WebviewWindow::create(*this, settings));
    WebviewWindow* raw = window.get();
    windows_.emplace(settings.label, std::move(window));
    return raw;
}

WebviewWindow* App::window(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

void App::window_destroyed(const std::string& label) {
    drop_listeners(label);
    windows_.erase(label);
    if (windows_.empty()) {
        // The last window is gone: the application ends, as a desktop user expects.
        exit_requested(std::nullopt);
    }
}

}  // namespace halven::shell
