// Native dialogs: message, confirm and ask boxes and the open/save file choosers.
//
// The asynchronous forms run on the main thread and answer through a callback, so a WebKit
// callback never sits in a nested loop. The blocking file dialogs are for worker threads: they
// hand the dialog to the main thread and wait for its answer.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halven::shell {

struct MessageDialogOptions {
    enum class Buttons { Ok, OkCancel, YesNo };
    std::string message;
    std::optional<std::string> title;
    std::string kind = "info";  // "info", "warning" or "error"
    Buttons buttons = Buttons::Ok;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

// Main thread. `done` gets true for OK/Yes, false for Cancel/No/closing the dialog.
void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options, std::function<void(bool)> done);

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
    enum class Mode { Open, Save };
    Mode mode = Mode::Open;
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
    std::optional<std::string> suggested_name;
    std::optional<std::string> folder;
};

// The outcome of a file dialog: nothing when cancelled; a choice whose path is empty when the
// chosen location is not a local file.
struct FileDialogResult {
    std::optional<std::string> path;
};

// Main thread.
void show_file_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::optional<FileDialogResult>)> done);

// Any thread but the main thread: shows the dialog there and waits for the answer.
std::optional<FileDialogResult> run_file_dialog_blocking(const FileDialogOptions& options);

}  // namespace halven::shell
