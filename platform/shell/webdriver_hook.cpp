// The WebDriver hook: a WebKitWebDriver session may drive the application's first window. The
// session names the application as WebKitWebDriver's browserName matches it, and its one
// browsing context is our window's view (a view made for automation, see webview_window.cpp).
#include "platform/shell/app.hpp"
#include "platform/shell/app_parts.hpp"

#include "platform/shell/webview_window.hpp"

#include <webkit2/webkit2.h>

namespace halven::shell {

void allow_webdriver(WebKitWebContext* web, App& app) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(
        web, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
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
        &app);
}

}  // namespace halven::shell
