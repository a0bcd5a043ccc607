#include "platform/shell/webview_window.hpp"

#include "platform/base/log.hpp"
#include "platform/shell/dialogs.hpp"
#include "platform/shell/main_thread.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace halven::shell {

extern const char* const kBridgeScript;

namespace {

constexpr std::string_view kTarget = "halven_shell::window";
constexpr const char* kMessageHandler = "shellBridge";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The reply of one script message: WebKit's reply object and the JS context to make its value in.
// Both are released on the main thread, where they belong.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(static_cast<JSCContext*>(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

}  // namespace

halven::Expected<std::unique_ptr<WebviewWindow>, std::string> WebviewWindow::create(App& app,
                                                                                    const WindowSettings& settings) {
    if (!on_main_thread()) return halven::Unexpected(std::string("windows can only be created on the main thread"));
    WebKitWebContext* context = app.web_context();
    if (!context) return halven::Unexpected(std::string("no web context"));
    std::unique_ptr<WebviewWindow> self(new WebviewWindow(app, settings.label));

    self->content_manager_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    std::string script = kBridgeScript;
    script = replace_all(script, "__BRIDGE_GLOBAL__", app.bridge_global());
    script = replace_all(script, "__HANDLER__", kMessageHandler);
    // Guard the script to our own scheme: foreign pages never see the bridge object.
    script = "if (location.protocol === " + nlohmann::json(app.scheme() + ":").dump() + ") {\n" + script + "\n}\n";
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(self->content_manager_.get(), user_script);
    webkit_user_script_unref(user_script);
    std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
    g_signal_connect(self->content_manager_.get(), signal.c_str(), G_CALLBACK(on_script_message), self.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->content_manager_.get(),
                                                                                kMessageHandler, nullptr)) {
        return halven::Unexpected(std::string("unable to register the page bridge"));
    }

    self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               self->content_manager_.get(), "is-controlled-by-automation",
                                               app.automation_allowed() ? TRUE : FALSE, nullptr));
    g_signal_connect(self->view_, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
    g_signal_connect(self->view_, "script-dialog", G_CALLBACK(on_script_dialog), self.get());
    g_signal_connect(self->view_, "load-changed", G_CALLBACK(on_load_changed), self.get());
    g_signal_connect(self->view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self.get());
    // A document brought back from the page cache would come without the listeners it had made:
    // those went when the next document replaced it.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(self->view_), FALSE);

    self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(self->window_), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(self->window_), settings.width, settings.height);
    if (settings.min_size) {
        GdkGeometry hints{};
        hints.min_width = settings.min_size->first;
        hints.min_height = settings.min_size->second;
        gtk_window_set_geometry_hints(GTK_WINDOW(self->window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
    g_signal_connect(self->window_, "destroy", G_CALLBACK(on_destroy), self.get());

    std::string page = settings.page;
    if (!page.empty() && page.front() == '/') page.erase(0, 1);
    self->start_uri_ = app.scheme() + "://localhost/" + page;
    webkit_web_view_load_uri(self->view_, self->start_uri_.c_str());
    gtk_widget_show_all(self->window_);
    return self;
}

WebviewWindow::~WebviewWindow() {
    cancel_restart();
    complete_evaluations();
    if (content_manager_) g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
    if (!destroyed_ && window_) {
        destroyed_ = true;
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
}

halven::Expected<void, std::string> WebviewWindow::set_focus() {
    if (destroyed_) return halven::Unexpected(std::string("the window is gone"));
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

halven::Expected<void, std::string> WebviewWindow::set_background_color(const Rgba& color) {
    if (destroyed_) return halven::Unexpected(std::string("the window is gone"));
    GdkRGBA rgba{color.red, color.green, color.blue, color.alpha};
    webkit_web_view_set_background_color(view_, &rgba);
    GCharPtr css_color(gdk_rgba_to_string(&rgba));
    const std::string css = std::string("window { background-color: ") + css_color.get() + "; }";
    auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, &error)) {
        std::string text = error ? error->message : "invalid colour";
        g_clear_error(&error);
        return halven::Unexpected(text);
    }
    GtkStyleContext* style = gtk_widget_get_style_context(window_);
    if (css_) gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(css_.get()));
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    css_ = std::move(provider);
    return {};
}

void WebviewWindow::evaluate(const std::string& script, std::function<void()> done) {
    if (destroyed_) {
        if (done) done();
        return;
    }
    if (!done) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return;
    }
    auto evaluation = std::make_shared<Evaluation>(Evaluation{this, std::move(done)});
    evaluations_.push_back(evaluation);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_evaluated, new std::shared_ptr<Evaluation>(std::move(evaluation)));
}

// On the main thread, once the page has run the script or could not: a script that throws, or
// a page that has gone or navigated away, has had its turn all the same.
void WebviewWindow::on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Evaluation>> evaluation(static_cast<std::shared_ptr<Evaluation>*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    g_clear_error(&error);
    (*evaluation)->complete();
}

void WebviewWindow::Evaluation::complete() {
    if (window) {
        std::erase_if(window->evaluations_, [this](const auto& e) { return e.get() == this; });
        window = nullptr;
    }
    if (done) std::exchange(done, {})();
}

// A closing window may take its page's answers with it: whoever waits for them is let go here.
void WebviewWindow::complete_evaluations() {
    for (auto& evaluation : std::exchange(evaluations_, {})) {
        evaluation->window = nullptr;
        if (evaluation->done) std::exchange(evaluation->done, {})();
    }
}

void WebviewWindow::page_gone() {
    // Listeners first: a delivery let go below may bring the next event, which must find none of
    // the old page's listeners.
    app_.drop_listeners(label_);
    complete_evaluations();
}

// Once a load is committed the old document is gone (until then it still runs, and what it
// registers goes now too); the new one starts with no listeners and numbers its callbacks anew.
// A load that fails before that point leaves the old document, and its listeners, in place.
// Same-document navigations (the page's hash routes) are not loads and keep everything.
void WebviewWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebviewWindow*>(data)->page_gone();
}

namespace {

// A page loaded again after its web process ended within this time of the previous restart may
// be what ends it: each such restart waits twice as long as the one before, up to the longest.
constexpr std::chrono::seconds kSettledAfter{10};
constexpr std::chrono::seconds kFirstWait{1};
constexpr std::chrono::seconds kLongestWait{60};

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "was terminated";
    }
    return "ended";
}

}  // namespace

// The view stays blank without a web process; loading the page again starts one, and the
// window works as after a reload.
void WebviewWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    self->page_gone();
    if (self->destroyed_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!self->last_restart_ || now - *self->last_restart_ >= kSettledAfter) {
        self->restart_wait_ = std::chrono::seconds(0);
    } else {
        self->restart_wait_ =
            self->restart_wait_.count() == 0 ? kFirstWait : std::min(self->restart_wait_ * 2, kLongestWait);
    }
    std::string text = "the web process of window " + self->label_ + " ended (" + termination_text(reason) +
                       "); loading its page again";
    if (self->restart_wait_.count() > 0) text += " in " + std::to_string(self->restart_wait_.count()) + " s";
    halven::log::warn(kTarget, text);
    self->cancel_restart();
    self->restart_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(self->restart_wait_.count() * 1000), restart_page, self, nullptr);
}

gboolean WebviewWindow::restart_page(gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    self->restart_source_ = 0;
    self->last_restart_ = std::chrono::steady_clock::now();
    // The page as it was, with its route; the start page when the process ended before the first
    // page had been committed.
    if (self->is_own_page(webkit_web_view_get_uri(self->view_))) {
        webkit_web_view_reload(self->view_);
    } else {
        webkit_web_view_load_uri(self->view_, self->start_uri_.c_str());
    }
    return G_SOURCE_REMOVE;
}

void WebviewWindow::cancel_restart() {
    if (restart_source_) g_source_remove(std::exchange(restart_source_, 0));
}

bool WebviewWindow::is_own_page(const char* uri) const {
    if (!uri) return false;
    const std::string origin = app_.scheme() + "://localhost/";
    return std::string_view(uri).substr(0, origin.size()) == origin;
}

gboolean WebviewWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // The page gets {"ok": <json>} or {"err": "<text>"}; its bridge script unwraps them, so an
    // error reaches page code as the plain string it is.
    Reply answer([pending](bool resolved, std::string text) {
        std::string envelope =
            resolved
                ? "{\"ok\":" + text + "}"
                : "{\"err\":" + nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                      "}";
        run_on_main([pending, envelope = std::move(envelope)] {
            JSCValue* result = jsc_value_new_string(pending->context, envelope.c_str());
            webkit_script_message_reply_return_value(pending->reply, result);
            g_object_unref(result);
        });
    });

    Invocation call;
    call.window_label = self->label_;
    call.origin = self->is_own_page(webkit_web_view_get_uri(self->view_)) ? Origin::Local : Origin::Remote;
    call.reply = answer;
    if (call.origin != Origin::Local) {
        answer.reject("the command bridge is only open to the application's own pages");
        return TRUE;
    }
    GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
    auto message = nlohmann::json::parse(text ? text.get() : "", nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        answer.reject("malformed bridge message");
        return TRUE;
    }
    call.command = message["cmd"].get<std::string>();
    if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
    self->app_.dispatch(std::move(call));
    return TRUE;
}

gboolean WebviewWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Subframe loads arrive here too: nothing outside our scheme may load in the window,
        // or it could reach the bridge.
        if (!self->is_own_page(uri)) {
            halven::log::warn(kTarget, std::string("refused navigation to ") + (uri ? uri : "(none)"));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

gboolean WebviewWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    // A WebDriver session answers the page's dialogs itself.
    if (self->app_.automation_allowed()) return FALSE;
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    MessageDialogOptions options;
    options.message = webkit_script_dialog_get_message(dialog);
    options.buttons = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? MessageDialogOptions::Buttons::OkCancel
                                                           : MessageDialogOptions::Buttons::Ok;
    webkit_script_dialog_ref(dialog);
    show_message_dialog(self->native_window(), options, [dialog, type](bool confirmed) {
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
    });
    return TRUE;
}

void WebviewWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    self->destroyed_ = true;
    self->cancel_restart();
    // The view outlives this window object by a little (GTK destroys it after this handler): it
    // must not call back into it from its own end.
    if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
    self->complete_evaluations();
    self->app_.window_destroyed(self->label_);  // deletes self
}

}  // namespace halven::shell
