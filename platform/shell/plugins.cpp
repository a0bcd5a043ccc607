/*
 * Implements the shell's plugins on App. LogPlugin opens the log file in the per-user state folder
 * and turns page log calls into records. DialogPlugin reads options from the call's JSON and
 * answers when the native dialog closes. SingleInstancePlugin either hands this launch to a
 * running instance and exits, or passes each later launch through the setup hook, the main thread
 * and the runtime to its callback.
 */
#include "platform/shell/plugins.hpp"

#include "platform/shell/dialogs.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/webview_window.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace halven::shell {
namespace {

// Gives nothing when args is not an object or the field is missing or not a string, so a wrong
// type is treated like an absent field.
std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<FileFilter> filters_arg(const nlohmann::json& args) {
    std::vector<FileFilter> filters;
    if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return filters;
    for (const auto& f : args["filters"]) {
        // Entries that are not objects are skipped. A filter keeps an empty name or no extensions
        // when those fields are missing, and non-string extensions are dropped.
        if (!f.is_object()) continue;
        FileFilter filter;
        if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
        if (f.contains("extensions") && f["extensions"].is_array()) {
            for (const auto& e : f["extensions"]) {
                if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
            }
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

std::vector<std::string> own_arguments() {
    // The file holds the arguments each ended by a NUL byte: "app\0--x\0" yields "app" and "--x",
    // and the final NUL adds no empty entry because start then equals the size.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace

halven::Expected<std::filesystem::path, std::string> log_folder_for(const std::string& identifier) {
    const char* state = std::getenv("XDG_STATE_HOME");
    // Only absolute values count: a relative XDG_STATE_HOME falls back to $HOME/.local/state, and
    // a missing or relative HOME is an error.
    if (state && *state == '/') return std::filesystem::path(state) / identifier;
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return halven::Unexpected(std::string("unable to determine the home folder"));
    return std::filesystem::path(home) / ".local" / "state" / identifier;
}

halven::Expected<void, std::string> LogPlugin::setup(App& app) {
    HALVEN_TRY(folder, log_folder_for(app.context().identifier));
    LogSettings settings{folder, app.context().product_name + ".log", size_limit_, threshold_};
    HALVEN_TRY(facility, LogFacility::open(std::move(settings)));
    facility_ = std::move(facility);
    // install runs only after the open succeeded, so a failed open leaves the former sink in
    // place.
    facility_->install();
    return {};
}

bool LogPlugin::invoke(App&, const std::string& command, Invocation& call) {
    if (command != "log") return false;
    const auto& args = call.args;
    // The call still returns true, which marks the command as handled here even when the reply is
    // a rejection.
    if (!args.is_object() || !args.contains("level") || !args["level"].is_number_integer()) {
        call.reply.reject("invalid args `level` for command `log`");
        return true;
    }
    halven::log::Level level;
    // Page levels 1 to 5 map to trace through error. Any other number is rejected.
    switch (args["level"].get<int>()) {
        case 1:
            level = halven::log::Level::Trace;
            break;
        case 2:
            level = halven::log::Level::Debug;
            break;
        case 3:
            level = halven::log::Level::Info;
            break;
        case 4:
            level = halven::log::Level::Warn;
            break;
        case 5:
            level = halven::log::Level::Error;
            break;
        default:
            call.reply.reject("invalid args `level` for command `log`: unknown level");
            return true;
    }
    std::string message;
    if (args.contains("message")) {
        // A non-string message is logged as its compact JSON text, with invalid UTF-8 replaced
        // instead of throwing. A missing message logs an empty line.
        message = args["message"].is_string()
                      ? args["message"].get<std::string>()
                      : args["message"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::string location = string_arg(args, "location").value_or("");
    halven::log::write(level, location.empty() ? std::string("webview") : "webview:" + location, message);
    call.reply.resolve(nullptr);
    return true;
}

bool DialogPlugin::invoke(App& app, const std::string& command, Invocation& call) {
    WebviewWindow* window = app.window(call.window_label);
    // An unknown window label gives a dialog without a parent rather than an error.
    GtkWindow* parent = window ? window->native_window() : nullptr;
    const auto& args = call.args;
    if (command == "message" || command == "confirm" || command == "ask") {
        auto message = string_arg(args, "message");
        if (!message) {
            call.reply.reject("invalid args `message` for command `" + command + "`");
            return true;
        }
        MessageDialogOptions options;
        options.message = *message;
        options.title = string_arg(args, "title");
        options.kind = string_arg(args, "kind").value_or("info");
        if (command == "message") {
            options.buttons = MessageDialogOptions::Buttons::Ok;
            options.ok_label = string_arg(args, "okLabel");
        } else if (command == "confirm") {
            options.buttons = MessageDialogOptions::Buttons::OkCancel;
            options.ok_label = string_arg(args, "okLabel");
            options.cancel_label = string_arg(args, "cancelLabel");
        } else {
            options.buttons = MessageDialogOptions::Buttons::YesNo;
            options.ok_label = string_arg(args, "yesLabel");
            options.cancel_label = string_arg(args, "noLabel");
        }
        // The reply is copied into the callback because the dialog answers after invoke has
        // returned. message resolves null on close; confirm and ask resolve whether the user
        // confirmed.
        Reply reply = call.reply;
        const bool boolean_answer = command != "message";
        show_message_dialog(parent, options, [reply, boolean_answer](bool confirmed) {
            if (boolean_answer) {
                reply.resolve(confirmed);
            } else {
                reply.resolve(nullptr);
            }
        });
        return true;
    }
    if (command == "open" || command == "save") {
        FileDialogOptions options;
        options.mode = command == "save" ? FileDialogOptions::Mode::Save : FileDialogOptions::Mode::Open;
        options.title = string_arg(args, "title");
        options.filters = filters_arg(args);
        if (auto path = string_arg(args, "defaultPath")) {
            // For a save with defaultPath "/tmp/a.txt", the suggested name is "a.txt" and the
            // folder "/tmp". An open uses only the folder, and a bare "a.txt" sets no folder.
            std::filesystem::path p(*path);
            if (options.mode == FileDialogOptions::Mode::Save) options.suggested_name = p.filename().string();
            if (p.has_parent_path()) options.folder = p.parent_path().string();
        }
        Reply reply = call.reply;
        show_file_dialog(parent, options, [reply](std::optional<FileDialogResult> result) {
            // A cancelled dialog or a result without a path resolves null.
            if (result && result->path) {
                reply.resolve(*result->path);
            } else {
                reply.resolve(nullptr);
            }
        });
        return true;
    }
    return false;
}

namespace {

// Main thread. The launch is taken only while the application is not ending, and counts as taken
// once its handler has carried it out before the end began; otherwise it is told that it was not
// taken, and runs in our place once we are gone.
void carry_out(App& app, const SingleInstancePlugin::Callback& callback, SecondLaunch launch, LaunchAnswer answer) {
    // A launch whose answer is no longer open is left alone. Without a callback, the launch counts
    // as taken at once.
    if (!answer.open()) return;
    if (!callback) {
        answer.take();
        return;
    }
    // take() follows the callback on the runtime, so a launch counts as taken only after its
    // handler returned.
    boost::asio::post(app.runtime(), [&app, callback, launch = std::move(launch), answer]() mutable {
        callback(app, std::move(launch.args), std::move(launch.cwd));
        answer.take();
    });
}

}  // namespace

halven::Expected<void, std::string> SingleInstancePlugin::setup(App& app) {
    HALVEN_TRY(folder, rendezvous_folder(app.context().identifier, std::getenv("XDG_RUNTIME_DIR")));
    auto path = single_instance_socket_path(folder, app.context().identifier);
    // me carries this launch's arguments and working folder for a running instance. cwd stays
    // empty when getcwd fails, e.g. for a path longer than the buffer.
    SecondLaunch me;
    me.args = own_arguments();
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) me.cwd = cwd;
    SingleInstance::Role role = SingleInstance::Role::Primary;
    App* owner = &app;
    auto instance = SingleInstance::acquire(
        path, me,
        [owner, callback = on_launch_](SecondLaunch launch, LaunchAnswer answer) {
            // A launch that comes while the application is still starting waits for its setup
            // hook: the window that setup makes must not be made first by the launch's handler.
            owner->after_setup([owner, callback, launch = std::move(launch), answer]() mutable {
                // From the setup hook the launch moves to the main thread, where carry_out checks
                // whether its answer is still open.
                run_on_main([owner, callback, launch = std::move(launch), answer]() mutable {
                    carry_out(*owner, callback, std::move(launch), std::move(answer));
                });
            });
        },
        role);
    // A launch that cannot tell whether another instance runs does not run: two primaries would
    // each start their own API process.
    if (!instance) return halven::Unexpected(instance.error());
    // acquire sets role. A handed-over launch ends here: _exit skips static destructors and atexit
    // handlers, so stdio buffers are flushed first or their output would be lost.
    if (role == SingleInstance::Role::HandedOver) {
        std::fflush(nullptr);
        ::_exit(0);
    }
    instance_ = std::move(*instance);
    // A problem that acquire reported without failing is logged, and setup still succeeds.
    if (instance_->problem()) halven::log::error("halven_shell::single_instance", *instance_->problem());
    return {};
}

void SingleInstancePlugin::on_exit_begins(App&) {
    if (instance_) instance_->stop_taking_launches();
}

void SingleInstancePlugin::on_exit(App&) {
    // An end that never ran the loop (a failed setup hook) comes here first. The lock stays
    // held until the process has ended, so a waiting launch never runs beside this one.
    if (instance_) instance_->stop_taking_launches();
}

}  // namespace halven::shell
