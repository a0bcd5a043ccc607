/*
 * Shows GTK message boxes and native file choosers without blocking. Each call builds the dialog,
 * attaches a heap-held state to its "response" signal and returns at once. The response handler
 * takes that state back, tears the dialog down and calls the caller's callback once. The blocking
 * file form runs the same path on the main thread and waits on a promise.
 */
#include "platform/shell/dialogs.hpp"

#include "platform/shell/gobject_ptr.hpp"
#include "platform/shell/main_thread.hpp"

#include <future>
#include <memory>

namespace halven::shell {
namespace {

// Any kind other than "warning" or "error", misspellings included, shows as information.
GtkMessageType message_type(const std::string& kind) {
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

struct MessageState {
    std::function<void(bool)> done;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    // Takes ownership of the state allocated when the dialog was shown, so it is freed once, after
    // this one response.
    std::unique_ptr<MessageState> state(static_cast<MessageState*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Closing the window delivers a response other than OK or Yes, so it reports false.
    state->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

struct FileState {
    GtkFileChooserNative* chooser;
    std::function<void(std::optional<FileDialogResult>)> done;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // The chooser is kept in the state because the native chooser is an object rather than a
    // widget, and the reference from its creation is dropped here.
    std::unique_ptr<FileState> state(static_cast<FileState*>(data));
    std::optional<FileDialogResult> result;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A chosen location that is not a local file gives no filename, which becomes a result
        // with an empty path; any response other than accept leaves the result empty, meaning
        // cancelled.
        GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        result = FileDialogResult{path ? std::optional<std::string>(path.str()) : std::nullopt};
    }
    g_object_unref(state->chooser);
    state->done(std::move(result));
}

}  // namespace

void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options, std::function<void(bool)> done) {
    // No stock buttons: the switch below adds the only ones, so the custom labels apply. ok_label
    // names the OK or Yes button and cancel_label the Cancel or No button; the cancel-side button
    // is added first.
    GtkButtonsType buttons = GTK_BUTTONS_NONE;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               message_type(options.kind), buttons, "%s", options.message.c_str());
    if (options.title) gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
    switch (options.buttons) {
        case MessageDialogOptions::Buttons::Ok:
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
            break;
        case MessageDialogOptions::Buttons::OkCancel:
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.value_or("_Cancel").c_str(),
                                  GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
            break;
        case MessageDialogOptions::Buttons::YesNo:
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.value_or("_No").c_str(), GTK_RESPONSE_NO);
            gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or("_Yes").c_str(), GTK_RESPONSE_YES);
            break;
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), (new MessageState{std::move(done)}));
    gtk_widget_show(dialog);
}

void show_file_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::optional<FileDialogResult>)> done) {
    const bool save = options.mode == FileDialogOptions::Mode::Save;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title ? options.title->c_str() : (save ? "Save File" : "Open File"), parent,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    for (const auto& filter : options.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        // Each extension becomes a glob pattern, e.g. "png" gives "*.png".
        for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(fc, f);  // the chooser takes the floating reference
    }
    if (options.folder) gtk_file_chooser_set_current_folder(fc, options.folder->c_str());
    // A suggested name applies only when saving and only when it is not empty.
    if (save && options.suggested_name && !options.suggested_name->empty()) {
        gtk_file_chooser_set_current_name(fc, options.suggested_name->c_str());
    }
    g_signal_connect(chooser, "response", G_CALLBACK(on_file_response), (new FileState{chooser, std::move(done)}));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

std::optional<FileDialogResult> run_file_dialog_blocking(const FileDialogOptions& options) {
    // The promise is shared because both the caller's wait and the callback on the main thread
    // hold it. Called from the main thread, get() would block the very loop that has to show the
    // dialog. The options are copied into the task.
    auto promise = std::make_shared<std::promise<std::optional<FileDialogResult>>>();
    auto answer = promise->get_future();
    run_on_main([options, promise] {
        show_file_dialog(nullptr, options,
                         [promise](std::optional<FileDialogResult> result) { promise->set_value(std::move(result)); });
    });
    return answer.get();
}

}  // namespace halven::shell
