// A shell without a window for the core's tests: it records events, exit requests and dialog
// calls, answers dialogs from a script, and captures log records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "platform/base/log.hpp"
#include "platform/base/runtime.hpp"
#include "src/api/app_state.hpp"
#include "src/api/dispatcher.hpp"
#include "src/api/shell.hpp"

namespace halven::test {

using namespace std::chrono_literals;

struct LogRecord {
    log::Level level;
    std::string target;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
};

inline void PrintTo(const LogRecord& r, std::ostream* os) {
    *os << "[" << r.target << "][" << log::level_name(r.level) << "] " << r.message;
}
inline void PrintTo(const Event& e, std::ostream* os) { *os << "event " << e.name << " " << e.payload; }

class FakeShell : public api::Shell {
public:
    explicit FakeShell(boost::asio::io_context& runtime) : runtime_(runtime) {}

    boost::asio::io_context& runtime() override { return runtime_; }
    api::AppState& app_state() override { return state_; }

    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload_json)});
        changed_.notify_all();
    }
    // While held, an emission is recorded but not handed over until release_hand_over().
    void emit_then(std::string_view event, std::string payload_json, std::function<void()> handed_over) override {
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            held = hold_hand_overs_;
            if (held) held_.push_back(std::move(handed_over));
        }
        emit(event, std::move(payload_json));
        if (!held) handed_over();
    }
    void hold_hand_overs(bool hold) {
        std::deque<std::function<void()>> release;
        {
            std::lock_guard lock(mutex_);
            hold_hand_overs_ = hold;
            if (!hold) release = std::exchange(held_, {});
        }
        for (auto& f : release) f();
    }
    // Hands over the oldest held emission; false when none is held.
    bool release_hand_over() {
        std::function<void()> f;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty()) return false;
            f = std::move(held_.front());
            held_.pop_front();
        }
        f();
        return true;
    }

    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_codes_.push_back(code);
        changed_.notify_all();
    }
    std::optional<api::FileChoice> save_dialog(const api::SaveDialogOptions& options) override {
        std::lock_guard lock(mutex_);
        save_dialogs_.push_back(options);
        return next_dialog_answer();
    }
    std::optional<api::FileChoice> open_dialog() override {
        std::lock_guard lock(mutex_);
        ++open_dialogs_;
        return next_dialog_answer();
    }

    // Dialog answers, used in order; when none is left the dialog is cancelled.
    void answer_dialogs_with(std::optional<api::FileChoice> answer) {
        std::lock_guard lock(mutex_);
        dialog_answers_.push_back(std::move(answer));
    }

    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<int> exit_codes() {
        std::lock_guard lock(mutex_);
        return exit_codes_;
    }
    std::vector<api::SaveDialogOptions> save_dialogs() {
        std::lock_guard lock(mutex_);
        return save_dialogs_;
    }
    int open_dialogs() {
        std::lock_guard lock(mutex_);
        return open_dialogs_;
    }

    // Waits until `done()` holds (checked whenever an event or exit request arrives, and every
    // 10 ms); false after `timeout`.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done_unlocked(lock, done)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            changed_.wait_for(lock, 10ms);
        }
        return true;
    }

    // Marks the state as ready with clients on no channel: only for tests that never call them.
    void mark_ready_without_channel() {
        (void)state_.write([](api::BackendClients& c) {
            c.config_client.emplace(nullptr);
            c.listener_client.emplace(nullptr);
            c.ready = true;
        });
    }

    // Poisons AppState's lock the way a failing writer does.
    void poison_state() {
        try {
            (void)state_.write([](api::BackendClients&) { throw std::runtime_error("writer failed"); });
        } catch (const std::runtime_error&) {
        }
    }

private:
    bool done_unlocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
        lock.unlock();
        bool result = done();
        lock.lock();
        return result;
    }
    std::optional<api::FileChoice> next_dialog_answer() {
        if (dialog_answers_.empty()) return std::nullopt;
        auto answer = std::move(dialog_answers_.front());
        dialog_answers_.pop_front();
        return answer;
    }

    boost::asio::io_context& runtime_;
    api::AppState state_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    bool hold_hand_overs_ = false;
    std::deque<std::function<void()>> held_;
    std::vector<int> exit_codes_;
    std::vector<api::SaveDialogOptions> save_dialogs_;
    int open_dialogs_ = 0;
    std::deque<std::optional<api::FileChoice>> dialog_answers_;
};

// Captures every log record while it lives.
class LogCapture {
public:
    LogCapture() {
        previous_ = log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(mutex_);
            records_.push_back({level, std::string(target), std::string(message)});
        });
    }
    ~LogCapture() { log::set_sink(std::move(previous_)); }
    std::vector<LogRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    log::Sink previous_;
    std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// One page call's answer, waited for from the test thread.
class PendingAnswer {
public:
    api::Responder responder() {
        return api::Responder([state = state_](api::Answer a) {
            std::lock_guard lock(state->mutex);
            state->answers.push_back(std::move(a));
            state->changed.notify_all();
        });
    }
    // The first answer, or nullopt when none came within `timeout`.
    std::optional<api::Answer> wait(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->answers.empty(); })) return std::nullopt;
        return state_->answers.front();
    }
    std::size_t count() {
        std::lock_guard lock(state_->mutex);
        return state_->answers.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<api::Answer> answers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline api::Answer resolved(std::string text) { return {api::Answer::Kind::Resolve, std::move(text)}; }
inline api::Answer rejected(std::string text) { return {api::Answer::Kind::Reject, std::move(text)}; }

// A runtime and a fake shell; the runtime outlives the shell's last user, so that tasks still
// suspended at the end are destroyed with it.
struct CoreFixture {
    halven::Runtime runtime{4};
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(runtime.context());

    ~CoreFixture() { runtime.stop(); }

    // Sends one call through the dispatcher and waits for its answer. An unknown name is answered
    // the way the bridge answers it.
    std::optional<api::Answer> invoke(std::string_view command, api::Payload args,
                                      std::chrono::milliseconds timeout = 10s) {
        PendingAnswer pending;
        auto responder = pending.responder();
        if (!api::invoke_handler(shell, command, std::move(args), responder)) {
            responder.reject(api::command_not_found(command));
        }
        return pending.wait(timeout);
    }
    std::optional<api::Answer> invoke(std::string_view command, const nlohmann::json& args,
                                      std::chrono::milliseconds timeout = 10s) {
        return invoke(command, api::Payload(args), timeout);
    }
};

}  // namespace halven::test
