// The tray icon, its menu and the About panel that its About item opens.
#include "platform/shell/app.hpp"

#include "platform/shell/main_thread.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace halven::shell {
namespace {

void show_about_panel(const ApplicationContext& context, const AboutMetadata& metadata) {
    GdkPixbuf* logo = nullptr;
    if (context.default_window_icon) {
        const auto& icon = *context.default_window_icon;
        logo =
            gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                     static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    }
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about, context.product_name.c_str());
    gtk_about_dialog_set_version(about, context.version.c_str());
    if (metadata.copyright) gtk_about_dialog_set_copyright(about, metadata.copyright->c_str());
    if (metadata.website) gtk_about_dialog_set_website(about, metadata.website->c_str());
    if (logo) {
        gtk_about_dialog_set_logo(about, logo);
        // The dialog holds its own reference to the logo, so ours is released as soon as it is
        // set.
        g_object_unref(logo);
    }
    // Any response, including closing the window, destroys the dialog. Nothing waits for it, so
    // the menu returns at once.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

}  // namespace

// Called from a menu item's activate handler with the item copied into tray_items_. Separators
// never get such a handler.
void App::activate_menu_item(const MenuItem& item) {
    switch (item.kind) {
        case MenuItem::Kind::Plain: {
            // A plain item reaches the application only through the menu_ handler; with no handler
            // set, the click is dropped.
            if (menu_) menu_(*this, MenuEvent{item.id});
            break;
        }
        case MenuItem::Kind::About: {
            show_about_panel(context_, item.about);
            break;
        }
        case MenuItem::Kind::Quit: {
            // The desktop's terminate action: straight to the shell's clean-up, no menu event.
            quit_loop();
            break;
        }
        case MenuItem::Kind::Separator:
            break;
    }
}

// Checks the thread and the icon, writes the icon to a PNG file, builds the GTK menu from a copy
// of the items, and only then creates the indicator.
halven::Expected<void, std::string> App::create_tray(const TrayOptions& options) {
    if (!on_main_thread()) return halven::Unexpected(std::string("the tray can only be created on the main thread"));
    // A 16×16 icon needs exactly 1024 bytes. A zero width is refused even though its expected size
    // of 0 would match an empty buffer.
    if (options.icon.rgba.size() != std::size_t(options.icon.width) * options.icon.height * 4 ||
        options.icon.width == 0) {
        return halven::Unexpected(std::string("the tray icon is not an RGBA image"));
    }
    // The indicator takes an icon file, not pixels.
    const std::string icon_path = runtime_folder_ + "/tray-icon.png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        options.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(options.icon.width),
        static_cast<int>(options.icon.height), static_cast<int>(options.icon.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        // The GError's own text is preferred, with a generic message when none was set.
        std::string text = error ? error->message : "unable to write the tray icon";
        g_clear_error(&error);
        return halven::Unexpected(text);
    }

    // Handlers index into this member copy, so the items no longer depend on the caller's options.
    tray_items_ = options.menu;
    GtkWidget* menu = gtk_menu_new();
    for (std::size_t i = 0; i < tray_items_.size(); ++i) {
        const MenuItem& item = tray_items_[i];
        GtkWidget* widget = item.kind == MenuItem::Kind::Separator ? gtk_separator_menu_item_new()
                                                                   : gtk_menu_item_new_with_label(item.text.c_str());
        if (item.kind != MenuItem::Kind::Separator) {
            // The item's index is stored on the widget instead of a pointer to it. The handler
            // looks it up again and ignores it if tray_items_ has since shrunk.
            g_object_set_data(G_OBJECT(widget), "shell-item-index", GSIZE_TO_POINTER(i));
            // The unary + turns the captureless lambda into a plain function pointer for
            // G_CALLBACK, and this is passed as its user data.
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                                 auto* self = static_cast<App*>(data);
                                 auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(w), "shell-item-index"));
                                 if (index < self->tray_items_.size())
                                     self->activate_menu_item(self->tray_items_[index]);
                             }),
                             this);
        }
        // Plain items carry their id as the widget name as well.
        if (item.kind == MenuItem::Kind::Plain) gtk_widget_set_name(widget, item.id.c_str());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    AppIndicator* indicator =
        app_indicator_new(context_.identifier.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return halven::Unexpected(std::string("unable to create the tray icon"));
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    (void)options.menu_on_left_click;  // an indicator always opens its menu on a click
    // These are stored only once every step has succeeded.
    tray_ = indicator;
    tray_menu_ = menu;
    return {};
}

}  // namespace halven::shell
