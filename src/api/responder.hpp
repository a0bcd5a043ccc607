// The one-shot answer to a page's command call.
//
// The bridge hands one Responder to every call that the dispatcher accepts. It takes exactly one
// answer; later answers are ignored, so no path of a command can answer a page twice. A Responder
// that is destroyed unanswered leaves the page's promise pending (a command that never finishes);
// the dispatcher's tasks always answer before they end.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace halven::api {

struct Answer {
    enum class Kind { Resolve, Reject };
    Kind kind;
    // Resolve: the result as compact JSON text (members of every object in ascending byte order of
    // their keys), which the bridge writes into its reply as it stands.
    // Reject: the error as plain text; the bridge sends it to the page as a JSON string.
    std::string text;
    bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& answer) {
    return os << (answer.kind == Answer::Kind::Resolve ? "resolve " : "reject ") << answer.text;
}

class Responder {
public:
    using Function = std::function<void(Answer)>;

    Responder() = default;
    explicit Responder(Function deliver) : deliver_(std::move(deliver)) {}
    Responder(Responder&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept {
        deliver_ = std::exchange(other.deliver_, nullptr);
        return *this;
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // True while the answer is still owed.
    bool pending() const { return static_cast<bool>(deliver_); }

    // Resolves the page's promise with `value`. When the value cannot be written as JSON text (a
    // string that is not UTF-8), the promise is rejected with the text of that failure instead.
    void resolve(const nlohmann::json& value) {
        if (!deliver_) return;
        std::string text;
        try {
            text = value.dump();
        } catch (const nlohmann::json::exception& e) {
            reject(e.what());
            return;
        }
        std::exchange(deliver_, nullptr)(Answer{Answer::Kind::Resolve, std::move(text)});
    }

    // Resolves the page's promise with a result already written as compact JSON text.
    void resolve_text(std::string compact_json) {
        if (!deliver_) return;
        std::exchange(deliver_, nullptr)(Answer{Answer::Kind::Resolve, std::move(compact_json)});
    }

    // Rejects the page's promise with `error`.
    void reject(std::string error) {
        if (!deliver_) return;
        std::exchange(deliver_, nullptr)(Answer{Answer::Kind::Reject, std::move(error)});
    }

private:
    Function deliver_;
};

}  // namespace halven::api
