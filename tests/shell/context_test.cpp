/*
 * Checks the code generated from the application configuration. build_generated_context gives the
 * identity, version, bundle settings, permission manifests and default window icon.
 * build_asset_table gives the compressed web assets with the script hash of the start page. The
 * hash test recomputes a SHA-256 of the module script the page loads with GLib and compares it
 * with that record. The last two tests cover the SemVer and Url parsers on their own.
 */
#include "platform/shell/context.hpp"
#include "src/lib/generated/generated_assets.hpp"
#include "src/lib/generated/generated_context.hpp"

#include <glib.h>
#include <gtest/gtest.h>

using halven::shell::SemVer;
using halven::shell::Url;

TEST(GeneratedContext, CarriesTheIdentityVersionAndBundleSettingsOfTheConfiguration) {
    const auto c = halven::generated::build_generated_context({});
    EXPECT_EQ(c.product_name, "HALVEN Zezodov");
    EXPECT_EQ(c.version, "1.30.1");
    EXPECT_EQ(c.identifier, "com.halvencontrol.zezodov");
    EXPECT_FALSE(c.content_security_policy);
    EXPECT_EQ(c.dev_url.scheme, "http");
    EXPECT_EQ(c.dev_url.port, 1420);
    EXPECT_EQ(c.dev_url.path, "/");
    EXPECT_EQ(c.frontend_dist, "../build");
    // The package version is held as a parsed SemVer with empty pre-release and build parts.
    EXPECT_EQ(c.package.version, (SemVer{1, 30, 1, "", ""}));
    EXPECT_EQ(c.package.package_name, "HALVENZezodov");
    EXPECT_EQ(c.package.description, "Create and manage secure TCP tunnels through a HALVEN Control Gateway");
    EXPECT_EQ(c.bundle.external_binaries, std::vector<std::string>{"binaries/halven-cli"});
    EXPECT_EQ(c.bundle.icons.front(), "icons/32x32.png");
    EXPECT_EQ(c.bundle.minimum_system_version, "10.13");
    EXPECT_EQ(c.bundle.disk_image_window.width, 660u);
    EXPECT_EQ(c.bundle.disk_image_applications_link.x, 480);
}

TEST(GeneratedContext, HasThirteenManifestsWithTheirCommandCounts) {
    const auto c = halven::generated::build_generated_context({});
    const std::map<std::string, std::size_t> commands = {
        {"core", 0},          {"core:app", 14},    {"core:event", 4},     {"core:image", 5},
        {"core:menu", 22},    {"core:path", 8},    {"core:resources", 1}, {"core:tray", 11},
        {"core:webview", 18}, {"core:window", 76}, {"dialog", 5},         {"log", 1},
        {"shell", 5},
    };
    // Exactly thirteen namespaces: an extra or missing manifest fails here before the
    // per-namespace checks run.
    ASSERT_EQ(c.manifests.size(), commands.size());
    for (const auto& [ns, count] : commands) {
        auto it = c.manifests.find(ns);
        ASSERT_NE(it, c.manifests.end()) << ns;
        // allow- and deny- for each command
        EXPECT_EQ(it->second.permissions.size(), 2 * count) << ns;
    }
    EXPECT_EQ(c.manifests.at("shell").default_set, std::vector<std::string>{"allow-open"});
    EXPECT_EQ(c.manifests.at("core:window").permissions.at("allow-set-title").allow,
              std::vector<std::string>{"set_title"});
    EXPECT_EQ(c.manifests.at("core:window").permissions.at("deny-set-title").deny,
              std::vector<std::string>{"set_title"});
}

TEST(GeneratedContext, TheDefaultWindowIconIsA32By32RgbaImageOfTheBrandColour) {
    const auto c = halven::generated::build_generated_context({});
    ASSERT_TRUE(c.default_window_icon);
    EXPECT_EQ(c.default_window_icon->width, 32u);
    EXPECT_EQ(c.default_window_icon->height, 32u);
    // 32 × 32 pixels times 4 bytes per RGBA pixel gives 4096.
    ASSERT_EQ(c.default_window_icon->rgba.size(), 4096u);
    const auto* corner = c.default_window_icon->rgba.data();
    // The first four bytes are the first pixel's red, green, blue and alpha.
    EXPECT_EQ((std::vector<int>{corner[0], corner[1], corner[2], corner[3]}), (std::vector<int>{5, 0, 76, 255}));
}

TEST(GeneratedAssets, EveryFileIsStoredCompressedAndThePageScriptHashMatchesItsBody) {
    const auto table = halven::generated::build_asset_table();
    auto index = table.get("/index.html");
    ASSERT_TRUE(index && *index);
    const std::string html((*index)->begin(), (*index)->end());
    const auto hashes = table.script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    // "'sha256-" is 8 characters, a 32-byte digest is 44 base64 characters, and the closing quote
    // is 1, making 53.
    EXPECT_EQ(hashes[0].text.size(), 53u);
    // The page text must not mention Content-Security-Policy anywhere.
    EXPECT_EQ(html.find("Content-Security-Policy"), std::string::npos);
    // The one module script that index.html loads is the one the record covers.
    bool found = false;
    // entries() gives the stored compressed bytes per path. Only .js files that the page loads
    // through an exact src="path" attribute are hashed.
    for (const auto& [path, stored] : table.entries()) {
        EXPECT_FALSE(path.ends_with("/.DS_Store")) << path;
        if (!path.ends_with(".js") || html.find("src=\"" + path + "\"") == std::string::npos) continue;
        auto body = table.get(path);
        ASSERT_TRUE(body && *body);
        // The stored stream is smaller than its decompressed body, showing the file is kept
        // compressed.
        EXPECT_LT(stored.size(), (*body)->size()) << path;
        gchar* digest = nullptr;
        {
            GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
            // The digest is taken over the decompressed bytes, the same bytes the page receives.
            g_checksum_update(sum, (*body)->data(), static_cast<gssize>((*body)->size()));
            guint8 raw[32];
            gsize len = sizeof raw;
            g_checksum_get_digest(sum, raw, &len);
            g_checksum_free(sum);
            // g_base64_encode returns a newly allocated string, released with g_free after the
            // comparison.
            digest = g_base64_encode(raw, len);
        }
        EXPECT_EQ(hashes[0].text, std::string("'sha256-") + digest + "'");
        g_free(digest);
        found = true;
    }
    EXPECT_TRUE(found);
}

TEST(SemVerParsing, AcceptsFullVersionsAndRefusesMalformedOnes) {
    auto full = SemVer::parse("2.0.10-rc.1+build-5");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (SemVer{2, 0, 10, "rc.1", "build-5"}));
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-a..b", "-1.2.3", "1.2.3 "}) {
        // Rejected: missing or extra parts, a leading zero, a non-number, an empty pre-release or
        // build, an empty identifier between dots, a leading sign and a trailing space.
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
    }
}

TEST(UrlParsing, ReadsSchemeHostPortAndPath) {
    auto url = Url::parse("http://127.0.0.1:8800");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "127.0.0.1");
    EXPECT_EQ(url->port, 8800);
    EXPECT_EQ(url->path, "/");
    // Rejected: no scheme, no host, an empty port, a port above 65535 and an empty host before the
    // port.
    for (const char* bad : {"", "127.0.0.1:8800", "http://", "http://host:", "http://host:99999", "http://:80/"}) {
        EXPECT_FALSE(Url::parse(bad)) << bad;
    }
}
