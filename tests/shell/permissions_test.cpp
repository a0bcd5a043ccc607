/*
 * Checks the shell's permission layer: window-label patterns with '*' and '?' wildcards, the
 * permission table generated for the application as check_plugin_call sees it, resolution of
 * manifests and granted sets into a table keyed "plugin:<namespace>|<command>", and the splitting
 * of such keys. The generated table comes from one context built on first use and shared by every
 * test that reads it. The resolution tests build their own small manifests and leave that context
 * alone.
 */
#include "platform/shell/permissions.hpp"
#include "src/lib/generated/generated_context.hpp"

#include <gtest/gtest.h>

using halven::shell::check_plugin_call;
using halven::shell::Origin;
using halven::shell::PermissionManifest;
using halven::shell::WindowPattern;

namespace {

const halven::shell::ApplicationContext& context() {
    // A function-local static is built on the first call and kept for the rest of the process, so
    // all tests read the same table.
    static const auto c = halven::generated::build_generated_context({});
    return c;
}

}  // namespace

TEST(WindowPatterns, WildcardsMatchRunsAndSingleCharacters) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    // A pattern must match the whole label and is case-sensitive. '*' stands for any run, even an
    // empty one, so "*" matches "". '?' stands for exactly one character, so "ma?n" cannot match
    // the three-letter "man".
    const Case cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "Main", false},
        {"main", "", false},
        {"*", "", true},
        {"*", "anything", true},
        {"m*n", "main", true},
        {"m*n", "mainx", false},
        {"ma?n", "main", true},
        {"ma?n", "man", false},
        {"*-*", "a-b", true},
        {"*-*", "ab", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        // A wildcard stays one where the label itself holds a '*'.
        {"*", "*[//br", true},
        {"m*", "m*x", true},
        {"*b", "*ab", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " vs " << c.label;
    }
}

TEST(GeneratedPermissionTable, AllowsThePageCommandsAndRefusesTheRestFromWindowMain) {
    struct Case {
        const char* key;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:log|log", true},
        {"plugin:dialog|confirm", true},
        {"plugin:dialog|message", true},
        {"plugin:dialog|save", true},
        {"plugin:event|listen", true},
        {"plugin:event|unlisten", true},
        {"plugin:event|emit", true},
        {"plugin:app|version", true},
        {"plugin:app|shell_version", true},
        {"plugin:window|title", true},
        {"plugin:menu|set_as_help_menu_for_nsapp", true},
        {"plugin:window|close", false},
        {"plugin:window|set_title", false},
        {"plugin:webview|print", false},
        {"plugin:app|default_window_icon", false},
        {"plugin:shell|open", false},
        {"plugin:shell|execute", false},
        {"plugin:core:window|title", false},
        {"plugin:nothing|at_all", false},
        {"list", false},
    };
    for (const auto& c : cases) {
        // On a refusal the result converts to false and carries an error text. The next test
        // checks that this text names the refused key.
        EXPECT_EQ(static_cast<bool>(check_plugin_call(context().permissions, c.key, Origin::Local, "main")), c.allowed)
            << c.key;
    }
}

TEST(GeneratedPermissionTable, RefusesEveryCommandToOtherWindowsAndRemotePages) {
    for (const char* key : {"plugin:log|log", "plugin:event|listen", "plugin:dialog|confirm"}) {
        // "main2" is refused even though it begins with "main", because grants for "main" match
        // only that whole label. A remote origin is refused even for window main.
        EXPECT_FALSE(check_plugin_call(context().permissions, key, Origin::Local, "other")) << key;
        EXPECT_FALSE(check_plugin_call(context().permissions, key, Origin::Local, "main2")) << key;
        EXPECT_FALSE(check_plugin_call(context().permissions, key, Origin::Remote, "main")) << key;
    }
    auto refused = check_plugin_call(context().permissions, "plugin:window|close", Origin::Local, "main");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("plugin:window|close"), std::string::npos) << refused.error();
}

TEST(GeneratedPermissionTable, HoldsTheDefaultSetsOfCoreDialogAndLogAsOneGrantEach) {
    const auto& grants = context().permissions.grants();
    // Each of these command keys holds exactly one grant: for local pages of window main only,
    // with no webview limit.
    EXPECT_EQ(grants.size(), 94u);
    for (const auto& [key, list] : grants) {
        ASSERT_EQ(list.size(), 1u) << key;
        EXPECT_EQ(list[0].origin, Origin::Local);
        ASSERT_EQ(list[0].windows.size(), 1u);
        EXPECT_EQ(list[0].windows[0].text(), "main");
        EXPECT_TRUE(list[0].webviews.empty());
        // rfind with position 0 returns 0 only when the key starts with "plugin:shell|". This
        // check therefore bars any shell command from the table.
        EXPECT_NE(key.rfind("plugin:shell|", 0), 0u) << key;
    }
}

TEST(PermissionResolution, DefaultSetsExpandRecursivelyAndCoreNamespacesGrantUnderTheirShortName) {
    std::map<std::string, PermissionManifest> manifests;
    manifests["core"].default_set = {"core:win:default"};
    manifests["core:win"].default_set = {"allow-set-size"};
    manifests["core:win"].permissions["allow-set-size"].allow = {"set_size"};
    manifests["core:win"].permissions["allow-close"].allow = {"close"};
    manifests["extra"].default_set = {"allow-a", "core:default"};
    manifests["extra"].permissions["allow-a"].allow = {"a"};
    // "extra:default" expands to allow-a and core:default. core:default expands to
    // core:win:default, whose allow-set-size grants set_size under the short name "win".
    // allow-close is in no default set, so close stays refused, and "w*" matches "window-1".
    auto table = halven::shell::resolve_permissions(manifests, {"extra:default"}, {"w*"}, Origin::Local);
    ASSERT_TRUE(table) << table.error();
    std::vector<std::string> keys;
    for (const auto& [key, list] : table->grants()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"plugin:extra|a", "plugin:win|set_size"}));
    EXPECT_TRUE(table->allows("plugin:win|set_size", Origin::Local, "window-1"));
    EXPECT_FALSE(table->allows("plugin:win|close", Origin::Local, "window-1"));
}

TEST(PermissionResolution, UnknownPermissionsAndNamespacesAreErrors) {
    std::map<std::string, PermissionManifest> manifests;
    manifests["log"].default_set = {"allow-missing"};
    // "log:default" names allow-missing, which the log manifest does not define. "nope" is an
    // unknown namespace, "log:allow-x" is an unknown permission, and "bare" carries no namespace.
    for (const char* granted : {"log:default", "nope:default", "log:allow-x", "bare"}) {
        EXPECT_FALSE(halven::shell::resolve_permissions(manifests, {granted}, {"main"}, Origin::Local)) << granted;
    }
}

TEST(PluginCommandNames, SplitIntoPluginAndCommandOrAreRefused) {
    auto ok = halven::shell::split_plugin_command("plugin:event|listen");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->plugin, "event");
    EXPECT_EQ(ok->command, "listen");
    // These lack the '|', have an empty plugin or command, lack the "plugin:" prefix, or are
    // empty.
    for (const char* bad : {"plugin:event", "plugin:|x", "plugin:x|", "event|listen", ""}) {
        EXPECT_FALSE(halven::shell::split_plugin_command(bad)) << bad;
    }
}
