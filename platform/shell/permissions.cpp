/*
 * Turns granted permission identifiers into a table of plugin command keys and checks calls
 * against it. Resolver expands each identifier through the manifests, following default sets
 * recursively and collecting allowed commands. resolve_permissions then gives each collected key
 * one grant with the given origin and window patterns. allows needs a grant with the same origin
 * whose pattern matches the label.
 */
#include "platform/shell/permissions.hpp"

#include <set>

namespace halven::shell {
namespace {

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative wildcard matching with one backtrack point: linear in practice, no recursion.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // A '*' in the pattern is always a wildcard, also where the label holds a '*' itself.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Example: with pattern "*b" and text "ab", the star is recorded with mark 0 and 'b'
            // fails against 'a'. The star then absorbs one character (t = 1), 'b' matches, and the
            // pattern is used up.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// "core:window" -> "window"; other namespaces keep their name.
std::string plugin_name_of(std::string_view ns) {
    constexpr std::string_view core = "core:";
    if (ns.substr(0, core.size()) == core) return std::string(ns.substr(core.size()));
    return std::string(ns);
}

struct Resolver {
    const std::map<std::string, PermissionManifest>& manifests;
    std::set<std::string> commands;  // plugin:<name>|<command>
    std::set<std::string> visiting;

    halven::Expected<void, std::string> grant(const std::string& identifier, const std::string& context_ns) {
        // "<ns>:<permission>" or, inside a manifest, a bare "<permission>" of that namespace.
        std::string ns = context_ns;
        std::string name = identifier;
        // rfind splits at the last colon, so "core:app:default" gives namespace "core:app" and
        // name "default", while a bare "allow-log" keeps the manifest's own namespace.
        if (auto colon = identifier.rfind(':'); colon != std::string::npos) {
            ns = identifier.substr(0, colon);
            name = identifier.substr(colon + 1);
        }
        auto manifest = manifests.find(ns);
        if (manifest == manifests.end()) return halven::Unexpected("unknown permission namespace " + ns);
        const std::string full = ns + ":" + name;
        // Each full name expands at most once per resolution, which ends cycles between default
        // sets and skips duplicates; a repeat counts as success.
        if (!visiting.insert(full).second) return {};
        if (name == "default") {
            for (const auto& member : manifest->second.default_set) {
                // Members resolve in this namespace, and the first failure ends the whole
                // resolution.
                if (auto r = grant(member, ns); !r) return r;
            }
            return {};
        }
        auto permission = manifest->second.permissions.find(name);
        if (permission == manifest->second.permissions.end()) return halven::Unexpected("unknown permission " + full);
        for (const auto& command : permission->second.allow) {
            // Commands are keyed by the short plugin name: "core:window" with command "close"
            // yields "plugin:window|close".
            commands.insert("plugin:" + plugin_name_of(ns) + "|" + command);
        }
        return {};
    }
};

}  // namespace

bool WindowPattern::matches(std::string_view label) const { return glob_match(pattern_, label); }

bool PermissionTable::allows(std::string_view key, Origin origin, std::string_view window_label) const {
    // The std::less<> comparator lets a string_view key be looked up without building a
    // std::string.
    auto it = grants_.find(key);
    if (it == grants_.end()) return false;
    for (const auto& grant : it->second) {
        if (grant.origin != origin) continue;
        for (const auto& pattern : grant.windows) {
            if (pattern.matches(window_label)) return true;
        }
    }
    return false;
}

halven::Expected<void, std::string> check_plugin_call(const PermissionTable& table, std::string_view key, Origin origin,
                                                      std::string_view window_label) {
    if (table.allows(key, origin, window_label)) return {};
    return halven::Unexpected(std::string(key) + " not allowed on window \"" + std::string(window_label) + "\"");
}

halven::Expected<PluginCommand, std::string> split_plugin_command(std::string_view key) {
    constexpr std::string_view prefix = "plugin:";
    if (key.substr(0, prefix.size()) != prefix) return halven::Unexpected("not a plugin command: " + std::string(key));
    std::string_view rest = key.substr(prefix.size());
    auto bar = rest.find('|');
    // An empty plugin or command name is rejected. Only the first bar splits, so "plugin:a|b|c"
    // gives plugin "a" and command "b|c".
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) {
        return halven::Unexpected("malformed plugin command: " + std::string(key));
    }
    return PluginCommand{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

halven::Expected<PermissionTable, std::string> resolve_permissions(
    const std::map<std::string, PermissionManifest>& manifests, const std::vector<std::string>& granted,
    const std::vector<std::string>& window_patterns, Origin origin) {
    Resolver resolver{manifests, {}, {}};
    for (const auto& identifier : granted) {
        // Top-level identifiers need an explicit namespace because no enclosing manifest supplies
        // one.
        if (identifier.find(':') == std::string::npos)
            return halven::Unexpected("permission without namespace: " + identifier);
        HALVEN_CHECK(resolver.grant(identifier, ""));
    }
    PermissionTable::Map map;
    // Every key gets the same single grant, so all commands share one origin and pattern list;
    // with no patterns, allows never matches a window.
    for (const auto& key : resolver.commands) {
        CommandGrant grant;
        grant.origin = origin;
        for (const auto& pattern : window_patterns) grant.windows.emplace_back(pattern);
        map[key].push_back(std::move(grant));
    }
    return PermissionTable(std::move(map));
}

}  // namespace halven::shell
