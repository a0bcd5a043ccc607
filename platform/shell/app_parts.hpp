// What App's own files hand each other while the application is built; not for the shell's users.
#pragma once

#include "platform/shell/app.hpp"

#include <memory>
#include <string_view>

namespace halven::shell {

// The log target of the shell's own messages.
inline constexpr std::string_view kShellLogTarget = "halven_shell";

// The shell's own plugins, registered before the application's: "event" (page listeners and
// emits, event_bus.cpp) and "app" (the application's identity, app_info_plugin.cpp).
std::unique_ptr<Plugin> make_event_plugin();
std::unique_ptr<Plugin> make_app_info_plugin();

// Serves the page's assets on the application's own scheme of `web` (scheme_server.cpp).
void serve_app_scheme(WebKitWebContext* web, App& app);

// Lets a WebDriver session drive the application's first window (webdriver_hook.cpp).
void allow_webdriver(WebKitWebContext* web, App& app);

}  // namespace halven::shell
