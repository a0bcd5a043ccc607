// The app:// scheme server: the page's compiled-in assets, served to the web views of one context.
#include "platform/shell/app.hpp"
#include "platform/shell/app_parts.hpp"

#include "platform/shell/gobject_ptr.hpp"

#include <webkit2/webkit2.h>

#include <vector>

namespace halven::shell {
namespace {

// Null paths count as empty; an asset that serve_asset does not find ends the request with a
// not-found error carrying its message.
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
    // The body moves to the heap so the GBytes can own it past this call; the free function
    // deletes it when the last reference goes.
    auto* body = new std::vector<std::uint8_t>(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    // Length is read before the unref below; the stream keeps its own reference to the bytes.
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void serve_app_scheme(WebKitWebContext* web, App& app) {
    // The App is user data with no destroy notify, so it must outlive every request the context
    // serves.
    webkit_web_context_register_uri_scheme(web, app.scheme().c_str(), serve_scheme_request, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // Secure, so pages from this scheme count as secure origins, and CORS-enabled for cross-origin
    // requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, app.scheme().c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app.scheme().c_str());
}

}  // namespace halven::shell
