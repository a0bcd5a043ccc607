// One native window holding one web view, both known by the window's label. The web view shows
// pages of our own scheme only and carries the command bridge.
#pragma once

#include "platform/base/expected.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/gobject_ptr.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halven::shell {

class WebviewWindow {
public:
    // Main thread.
    static halven::Expected<std::unique_ptr<WebviewWindow>, std::string> create(App& app,
                                                                                const WindowSettings& settings);
    ~WebviewWindow();
    WebviewWindow(const WebviewWindow&) = delete;
    WebviewWindow& operator=(const WebviewWindow&) = delete;

    const std::string& label() const { return label_; }
    GtkWindow* native_window() const { return GTK_WINDOW(window_); }
    WebKitWebView* web_view() const { return view_; }

    halven::Expected<void, std::string> set_focus();
    halven::Expected<void, std::string> set_background_color(const Rgba& color);
    // Runs a script in the page (main thread). `done`, when given, is called once on the main
    // thread when the page has run the script (or failed to) or, at the latest, when the page
    // goes (another document replaces it, its web process ends, or the window goes); it may be
    // called before evaluate returns, when the window is already gone.
    void evaluate(const std::string& script, std::function<void()> done = {});

private:
    WebviewWindow(App& app, std::string label) : app_(app), label_(std::move(label)) {}
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean restart_page(gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_evaluated(GObject* view, GAsyncResult* result, gpointer evaluation);
    bool is_own_page(const char* uri) const;
    // Calls `done` of every script the page has not finished; the page or the window is going.
    void complete_evaluations();
    // The document that registered the page's listeners and took its scripts is gone.
    void page_gone();
    void cancel_restart();

    // A script with a `done` that the page has not finished yet.
    struct Evaluation {
        WebviewWindow* window;  // null once the window has gone
        std::function<void()> done;
        void complete();
    };

    App& app_;
    std::string label_;
    GtkWidget* window_ = nullptr;  // owned by GTK (a toplevel) until destroyed
    WebKitWebView* view_ = nullptr;
    GObjectPtr<WebKitUserContentManager> content_manager_;
    GObjectPtr<GtkCssProvider> css_;
    bool destroyed_ = false;
    std::vector<std::shared_ptr<Evaluation>> evaluations_;
    std::string start_uri_;
    // Loading the page again after its web process ended: the pending load, when the last one
    // was made, and how long it was held back.
    guint restart_source_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_restart_;
    std::chrono::seconds restart_wait_{0};
};

}  // namespace halven::shell
