// The one answer to one page call.
#include "platform/shell/app.hpp"

#include <utility>

namespace halven::shell {

// Taking the function and leaving null means only the first answer is delivered; later calls find
// nothing.
void Reply::answer(bool resolved, std::string text) const {
    if (!deliver_) return;
    Deliver deliver;
    {
        std::lock_guard lock(deliver_->mutex);
        deliver = std::exchange(deliver_->deliver, nullptr);
    }
    // Called after unlocking, so the function may call pending() on this reply without
    // deadlocking.
    if (deliver) deliver(resolved, std::move(text));
}

void Reply::resolve_json(std::string json_text) const { answer(true, std::move(json_text)); }

void Reply::resolve(const nlohmann::json& value) const {
    // Compact output; invalid UTF-8 in strings is replaced rather than throwing.
    answer(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::reject(std::string error) const { answer(false, std::move(error)); }

bool Reply::pending() const {
    if (!deliver_) return false;
    std::lock_guard lock(deliver_->mutex);
    return static_cast<bool>(deliver_->deliver);
}

}  // namespace halven::shell
