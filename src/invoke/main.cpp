// zezodov-invoke: runs the application core without a window and prints what the page would get
// for one command.
//
//   zezodov-invoke [--endpoint URL] [--no-wait] [--events SECONDS]
//                  [--save-path PATH | --open-path PATH | --cancel-dialog] COMMAND [ARGS_JSON]
//   zezodov-invoke --help
//
// It prints one line "ok <reply text>" or "err <error as a JSON string>" (an unknown name gets the
// bridge's "Command <name> not found"), then "event <name> <payload>" for every event emitted from
// the moment the command is sent until SECONDS after its answer (none without --events). Unless
// --no-wait is given, the command is sent once the backend is ready. --save-path and --open-path
// answer the save and open dialogs with a path, --cancel-dialog (or no dialog flag) cancels them.
// Exit status: 0 after ok, 1 after err (or when the application would have ended first), 2 for a
// usage error. --help prints the usage with each command and the key of its argument.
//
// Without --endpoint it starts halven-cli beside itself on a free loopback port, as the
// application does, and stops it again at the end (the application leaves it running; a developer
// tool should not leave processes behind).

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "platform/base/ignored_signals.hpp"
#include "platform/base/log.hpp"
#include "platform/base/runtime.hpp"
#include "src/api/app_state.hpp"
#include "src/api/dispatcher.hpp"
#include "src/invoke/api_process.hpp"
#include "src/lib/backend/backend.hpp"

namespace {

using namespace halven;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "zezodov-invoke [--endpoint URL] [--no-wait] [--events SECONDS] "
    "[--save-path PATH | --open-path PATH | --cancel-dialog] COMMAND [ARGS_JSON]";

// The commands with the one key each reads from ARGS_JSON, as the page sends them. Other keys are
// not read, and import, get_tags and wait_for_backend read none, so a misspelt key can pass
// without a word.
constexpr const char* kHelp = R"(
Runs one command of the application core without a window and prints what the page would get:
"ok <reply>" or "err <error as a JSON string>", then "event <name> <payload>" for each event
until SECONDS after the answer. Exit status 0 after ok, 1 after err, 2 for a usage error.

  --endpoint URL     use the halven-cli at URL (http://127.0.0.1:PORT); without it, one is
                     started beside this program and stopped at the end
  --no-wait          send the command without waiting for the backend to be ready
  --events SECONDS   print the events of the next SECONDS after the answer (default 0)
  --save-path PATH   answer export's save dialog with PATH
  --open-path PATH   answer import's open dialog with PATH
  --cancel-dialog    cancel the dialogs (as when none of these three is given)
  --help             print this text

COMMAND and its ARGS_JSON (default {}):
  list                  {"selector": {"all": BOOL, "ids": [ID, ...], "tags": [TAG, ...]}}
  delete                {"selector": ...}
  upsert                {"record": {"id": ID, "tags": [TAG, ...], "conn": {"remoteAddr": TEXT, ...}}}
  get_tags              {}
  get_status            {"selector": ...}
  update                {"updateRequest": {"connectionIds": [ID, ...], "connected": BOOL}}
  export                {"exportRequest": {"selector": ..., "removeTags": BOOL, "format": 2}}
  import                {}
  fetch_routes          {"request": {"serverUrl": URL, ...}}
  start_status_updates  {"connectionId": ID}
  wait_for_backend      {}
)";

struct Options {
    bool help = false;
    std::optional<std::string> endpoint;
    bool wait = true;
    double event_seconds = 0;
    std::optional<std::string> save_path;
    std::optional<std::string> open_path;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

struct UsageError {
    std::string reason;
};

Options parse_options(int argc, char** argv) {
    Options options;
    bool dialog_flag = false;
    std::vector<std::string> positional;
    auto value_of = [&](int& i, const std::string& flag) -> std::string {
        if (i + 1 >= argc) throw UsageError{flag + " needs a value"};
        return argv[++i];
    };
    auto one_dialog_flag = [&] {
        if (dialog_flag) throw UsageError{"give at most one of --save-path, --open-path and --cancel-dialog"};
        dialog_flag = true;
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!positional.empty() || arg.empty() || arg[0] != '-') {
            positional.push_back(arg);
        } else if (arg == "--help") {
            options.help = true;
            return options;
        } else if (arg == "--endpoint") {
            options.endpoint = value_of(i, arg);
        } else if (arg == "--no-wait") {
            options.wait = false;
        } else if (arg == "--events") {
            std::string text = value_of(i, arg);
            std::size_t used = 0;
            try {
                options.event_seconds = std::stod(text, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != text.size() || !(options.event_seconds >= 0)) {
                throw UsageError{"--events needs a number of seconds, not " + text};
            }
        } else if (arg == "--save-path") {
            one_dialog_flag();
            options.save_path = value_of(i, arg);
        } else if (arg == "--open-path") {
            one_dialog_flag();
            options.open_path = value_of(i, arg);
        } else if (arg == "--cancel-dialog") {
            one_dialog_flag();
        } else {
            throw UsageError{"unknown option " + arg};
        }
    }
    if (positional.empty()) throw UsageError{"COMMAND is missing"};
    if (positional.size() > 2) throw UsageError{"too many arguments"};
    options.command = positional[0];
    if (positional.size() == 2) {
        try {
            options.args = nlohmann::json::parse(positional[1]);
        } catch (const nlohmann::json::exception& e) {
            throw UsageError{std::string("ARGS_JSON is not JSON: ") + e.what()};
        }
    }
    return options;
}

// A shell without a window: events, exit requests and dialog answers are recorded for main().
class ToolShell : public api::Shell {
public:
    ToolShell(const Options& options, boost::asio::io_context& runtime) : options_(options), runtime_(runtime) {}

    boost::asio::io_context& runtime() override { return runtime_; }
    api::AppState& app_state() override { return state_; }

    void emit(std::string_view event, std::string payload_json) override {
        emit_then(event, std::move(payload_json), nullptr);
    }

    // Handed over once main() has printed the event: a stream is read only as fast as it is printed.
    void emit_then(std::string_view event, std::string payload_json, std::function<void()> handed_over) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload_json), std::move(handed_over)});
        changed_.notify_all();
    }

    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        if (!exit_code_) exit_code_ = code;
        changed_.notify_all();
    }

    std::optional<api::FileChoice> save_dialog(const api::SaveDialogOptions&) override {
        if (!options_.save_path) return std::nullopt;
        return api::FileChoice{*options_.save_path};
    }

    std::optional<api::FileChoice> open_dialog() override {
        if (!options_.open_path) return std::nullopt;
        return api::FileChoice{*options_.open_path};
    }

    void answer(api::Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        changed_.notify_all();
    }

    // Waits until `done()` holds or an exit was requested; returns the requested exit code if any.
    template <class Done>
    std::optional<int> wait_until(Done done) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done() || exit_code_.has_value(); });
        return done() ? std::nullopt : exit_code_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    struct Emitted {
        std::string name;
        std::string payload;
        std::function<void()> handed_over;  // empty for a plain emit
    };
    std::deque<Emitted> events_;
    std::optional<int> exit_code_;
    std::optional<api::Answer> answer_;

private:
    const Options& options_;
    boost::asio::io_context& runtime_;
    api::AppState state_;
};

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int run(const Options& options) {
    // The runtime outlives the shell: tasks that are still suspended at the end hold copies of the
    // shell and are destroyed with the runtime.
    halven::Runtime runtime;
    auto shell = std::make_shared<ToolShell>(options, runtime.context());
    std::optional<invoke::ApiProcess> api_process;
    std::string endpoint;
    if (options.endpoint) {
        endpoint = *options.endpoint;
    } else {
        auto started = invoke::ApiProcess::start_beside_self([shell](int) { shell->request_exit(1); });
        if (!started) {
            std::cerr << "zezodov-invoke: " << started.error() << "\n";
            return 1;
        }
        api_process.emplace(std::move(*started));
        endpoint = api_process->endpoint();
    }
    boost::asio::co_spawn(shell->runtime(), lib::connect_backend(endpoint, shell), boost::asio::detached);

    auto give_up = [&](int code) {
        std::cerr << "zezodov-invoke: the application would end now (exit request " << code << ")\n";
        return 1;
    };
    if (options.wait) {
        if (auto code = shell->wait_until([&] { return api::backend_ready(shell->app_state()); })) {
            return give_up(*code);
        }
    }

    std::size_t first_event;
    {
        std::lock_guard lock(shell->mutex_);
        first_event = shell->events_.size();
    }
    api::Responder responder([shell](api::Answer a) { shell->answer(std::move(a)); });
    if (!api::invoke_handler(shell, options.command, options.args, responder)) {
        responder.reject(api::command_not_found(options.command));
    }
    if (auto code = shell->wait_until([&] { return shell->answer_.has_value(); })) return give_up(*code);

    const api::Answer answer = *shell->answer_;
    if (answer.kind == api::Answer::Kind::Resolve) {
        print_line("ok " + answer.text);
    } else {
        print_line("err " + nlohmann::json(answer.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    auto deadline = Clock::now() +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.event_seconds));
    std::unique_lock lock(shell->mutex_);
    // Events from before the command are not the command's to print.
    shell->events_.erase(shell->events_.begin(), shell->events_.begin() + static_cast<std::ptrdiff_t>(first_event));
    // What is printed is not kept: a long stream must not pile up here either. The wait looks at
    // the queue itself, since the forwarder pushes its next event while the last one is being
    // printed, when nobody waits to be woken.
    for (bool in_time = true; in_time;) {
        in_time = shell->changed_.wait_until(lock, deadline, [&] { return !shell->events_.empty(); }) &&
                  Clock::now() < deadline;
        // At the deadline, what has already arrived is printed too, but no more is asked for: a
        // stream without end still ends here.
        for (std::size_t n = in_time ? 1 : shell->events_.size(); n > 0; --n) {
            auto emitted = std::move(shell->events_.front());
            shell->events_.pop_front();
            lock.unlock();
            print_line("event " + emitted.name + " " + emitted.payload);
            if (in_time && emitted.handed_over) emitted.handed_over();
            lock.lock();
        }
    }
    lock.unlock();
    return answer.kind == api::Answer::Kind::Resolve ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // As in the application: a write to a closed pipe or past the file size limit fails instead.
    halven::ignore_write_signals();
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "zezodov-invoke: " << e.reason << "\nusage: " << kUsage
                  << "\n(zezodov-invoke --help lists the commands and their arguments)\n";
        return 2;
    }
    if (options.help) {
        std::cout << "usage: " << kUsage << "\n" << kHelp;
        return 0;
    }
    return run(options);
}
