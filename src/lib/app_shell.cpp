// src/api's view of the desktop shell.
#include "src/api/app_state.hpp"
#include "src/lib/lib.hpp"

#include "platform/shell/dialogs.hpp"

#include <mutex>

namespace halven::lib {
namespace {

// Forwards each Shell call to the shell::App it references, which must outlive it; the two dialogs
// turn api options into shell dialog options.
class AppShell final : public api::Shell {
public:
    explicit AppShell(shell::App& app) : app_(app) {}

    boost::asio::io_context& runtime() override { return app_.runtime(); }
    api::AppState& app_state() override { return app_.state<api::AppState>(); }
    void emit(std::string_view event, std::string payload_json) override { app_.emit(event, std::move(payload_json)); }
    void emit_then(std::string_view event, std::string payload_json, std::function<void()> handed_over) override {
        app_.emit(event, std::move(payload_json), std::move(handed_over));
    }
    void request_exit(int code) override { app_.request_exit(code); }

    std::optional<api::FileChoice> save_dialog(const api::SaveDialogOptions& options) override {
        shell::FileDialogOptions dialog;
        dialog.mode = shell::FileDialogOptions::Mode::Save;
        // A filter is added only when there are extensions, and a suggested name only when one is
        // given, so empty fields leave the dialog's own defaults.
        if (!options.filter_extensions.empty()) {
            dialog.filters.push_back(shell::FileFilter{options.filter_name, options.filter_extensions});
        }
        if (!options.suggested_name.empty()) dialog.suggested_name = options.suggested_name;
        return choice(shell::run_file_dialog_blocking(dialog));
    }

    std::optional<api::FileChoice> open_dialog() override {
        shell::FileDialogOptions dialog;
        dialog.mode = shell::FileDialogOptions::Mode::Open;
        return choice(shell::run_file_dialog_blocking(dialog));
    }

private:
    // No dialog result maps to no choice; otherwise only the chosen path is passed on.
    static std::optional<api::FileChoice> choice(std::optional<shell::FileDialogResult> result) {
        if (!result) return std::nullopt;
        return api::FileChoice{result->path};
    }

    shell::App& app_;
};

}  // namespace

// The first call creates the handle from the app it is given; every later call returns that same
// handle and ignores its argument. The mutex makes that first creation happen once even when
// threads call at the same time.
std::shared_ptr<api::Shell> app_shell(shell::App& app) {
    // One handle for the application's life; the application is never rebuilt.
    static std::mutex mutex;
    static std::shared_ptr<api::Shell> handle;
    std::lock_guard lock(mutex);
    if (!handle) handle = std::make_shared<AppShell>(app);
    return handle;
}

}  // namespace halven::lib
