// The shell's "app" plugin: the application's identity for the page.
#include "platform/shell/app.hpp"
#include "platform/shell/app_parts.hpp"

namespace halven::shell {
namespace {

// Answers from the application's context and keeps no state of its own.
class AppInfoPlugin final : public Plugin {
public:
    std::string_view name() const override { return "app"; }
    bool invoke(App& app, const std::string& command, Invocation& call) override {
        const auto& ctx = app.context();
        // resolve returns nothing, so the comma operator makes each known command answer the call
        // and then return true; any other command falls through to false, and dispatch rejects it
        // as not found.
        if (command == "name") return call.reply.resolve(ctx.product_name), true;
        if (command == "version") return call.reply.resolve(ctx.version), true;
        if (command == "identifier") return call.reply.resolve(ctx.identifier), true;
        if (command == "shell_version") return call.reply.resolve(HALVEN_SHELL_VERSION), true;
        return false;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_app_info_plugin() { return std::make_unique<AppInfoPlugin>(); }

}  // namespace halven::shell
