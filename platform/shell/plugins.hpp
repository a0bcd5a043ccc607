// The shell's plugins: the log facility, native dialogs, one instance per user and companion
// processes. Each is registered on the Builder; the order of registration is the order of set-up.
#pragma once

#include "platform/shell/app.hpp"
#include "platform/shell/child_process.hpp"
#include "platform/shell/log_facility.hpp"
#include "platform/shell/single_instance.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halven::shell {

// The per-user log folder: ${XDG_STATE_HOME:-$HOME/.local/state}/<identifier>.
halven::Expected<std::filesystem::path, std::string> log_folder_for(const std::string& identifier);

// Opens "<product name>.log" in the log folder at set-up and makes it the process-wide sink.
// Page entry: plugin:log|log {level (1 trace .. 5 error), message, location}.
class LogPlugin final : public Plugin {
public:
    explicit LogPlugin(std::uint64_t size_limit = 40000, halven::log::Level threshold = halven::log::Level::Info)
        : size_limit_(size_limit), threshold_(threshold) {}
    std::string_view name() const override { return "log"; }
    halven::Expected<void, std::string> setup(App& app) override;
    bool invoke(App& app, const std::string& command, Invocation& call) override;
    LogFacility* facility() const { return facility_.get(); }

private:
    std::uint64_t size_limit_;
    halven::log::Level threshold_;
    std::unique_ptr<LogFacility> facility_;
};

// Page entries: plugin:dialog|message, confirm, ask, open, save.
class DialogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }
    bool invoke(App& app, const std::string& command, Invocation& call) override;
};

// At set-up: hands a later launch over to the running instance and ends it with status 0, or
// listens for later launches and calls `on_launch` on the asynchronous runtime for each, once the
// setup hook has returned. A launch is answered as taken only when `on_launch` has returned
// before the application began to end. It stops listening as soon as the application begins to
// end, so that a launch made meanwhile waits and runs in its place rather than being handed to
// an instance that is going away.
class SingleInstancePlugin final : public Plugin {
public:
    using Callback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
    explicit SingleInstancePlugin(Callback on_launch) : on_launch_(std::move(on_launch)) {}
    std::string_view name() const override { return "single-instance"; }
    halven::Expected<void, std::string> setup(App& app) override;
    void on_exit_begins(App& app) override;
    void on_exit(App& app) override;

private:
    Callback on_launch_;
    std::unique_ptr<SingleInstance> instance_;
};

// Companion executables beside our own. The page may start none (its commands are not granted),
// so the clean-up has nobody to stop.
class ChildProcessPlugin final : public Plugin {
public:
    std::string_view name() const override { return "shell"; }
    halven::Expected<Command, std::string> sidecar(const std::string& program) const {
        return Command::sidecar(program);
    }
};

}  // namespace halven::shell
