// Which plugin commands a page may call.
//
// Plugin commands ("plugin:<name>|<command>") are the shell's own surface towards the page; the
// application's commands are not listed here. A call is allowed only when its key is in the
// table and one of the key's grants matches the calling page (local, that is served from our own
// scheme) and the calling window's label.
#pragma once

#include "platform/base/expected.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halven::shell {

// A window-label pattern: '*' matches any run of characters, '?' any one character, everything
// else itself.
class WindowPattern {
public:
    explicit WindowPattern(std::string pattern) : pattern_(std::move(pattern)) {}
    bool matches(std::string_view label) const;
    const std::string& text() const { return pattern_; }

private:
    std::string pattern_;
};

struct Permission {
    std::vector<std::string> allow;  // command names
    std::vector<std::string> deny;
};

// One namespace's permissions: `allow-<command>` / `deny-<command>` and a default set, which may
// name permissions of this namespace ("allow-log") or whole sets of others ("core:app:default").
struct PermissionManifest {
    std::vector<std::string> default_set;
    std::map<std::string, Permission> permissions;
};

enum class Origin { Local, Remote };

struct CommandGrant {
    Origin origin = Origin::Local;
    std::vector<WindowPattern> windows;
    std::vector<WindowPattern> webviews;
};

class PermissionTable {
public:
    using Map = std::map<std::string, std::vector<CommandGrant>, std::less<>>;
    PermissionTable() = default;
    explicit PermissionTable(Map grants) : grants_(std::move(grants)) {}

    bool allows(std::string_view key, Origin origin, std::string_view window_label) const;
    const Map& grants() const { return grants_; }

private:
    Map grants_;
};

// The shell's check before a plugin command runs. The error names the command.
halven::Expected<void, std::string> check_plugin_call(const PermissionTable& table, std::string_view key, Origin origin,
                                                      std::string_view window_label);

// "plugin:window|close" -> "window" and "close"; names without the prefix or the bar give nothing.
struct PluginCommand {
    std::string plugin;
    std::string command;
};
halven::Expected<PluginCommand, std::string> split_plugin_command(std::string_view key);

// Expands the permission identifiers granted to a set of windows into the table, resolving
// default sets recursively. Core namespaces ("core:window") grant under their short name
// ("plugin:window|..."). Unknown identifiers are an error: a grant must never silently shrink.
halven::Expected<PermissionTable, std::string> resolve_permissions(
    const std::map<std::string, PermissionManifest>& manifests, const std::vector<std::string>& granted,
    const std::vector<std::string>& window_patterns, Origin origin);

}  // namespace halven::shell
