// The baseline of the shell benchmark: a bare GTK + WebKitGTK window of the same size that loads
// the same compiled-in page from a custom scheme, with none of the application around it.
// Prints "loaded" when the page has finished loading.
#include "platform/shell/asset_table.hpp"
#include "src/lib/generated/generated_assets.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

// Set by main before the loop starts and read by serve on each request, so the table main owns has
// to stay alive through gtk_main.
halven::shell::AssetTable* table;

void serve(WebKitURISchemeRequest* request, gpointer) {
    auto served = halven::shell::serve_asset(*table, webkit_uri_scheme_request_get_path(request));
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap so GBytes can point at it without a copy; the free function
    // deletes the vector when the last reference to the bytes goes, which can be after serve
    // returns.
    auto* body = new std::vector<std::uint8_t>(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only the references serve itself created.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    auto assets = halven::generated::build_asset_table();
    table = &assets;
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare window");
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 930);
    // Made with g_object_new so the web-context property is set at construction.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         // load-changed fires several times per load; only the finished event
                         // prints, and the flush lets a pipe reader see it at once.
                         if (event == WEBKIT_LOAD_FINISHED) {
                             std::printf("loaded\n");
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Closing the window ends gtk_main and so the program.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
}
