// The compiled-in configuration under which the shell runs an application: identity, build and
// bundle settings, package information, the default window icon, the web assets and the page
// permissions. A build step generates the function that fills it; nothing is read at run time.
#pragma once

#include "platform/base/expected.hpp"
#include "platform/shell/asset_table.hpp"
#include "platform/shell/permissions.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halven::shell {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build_metadata;

    // "1.30.1", "2.0.0-rc.1+build.5". Leading zeros and empty parts are refused.
    static halven::Expected<SemVer, std::string> parse(std::string_view text);
    bool operator==(const SemVer&) const = default;
};

struct Url {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;

    // Absolute URLs of the form scheme://host[:port][/path]; enough for the development server.
    static halven::Expected<Url, std::string> parse(std::string_view text);
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct BundleSettings {
    std::vector<std::string> icons;
    std::vector<std::string> external_binaries;
    std::string minimum_system_version;
    Size disk_image_window;
    Position disk_image_app;
    Position disk_image_applications_link;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Pixels in the program's read-only data: four bytes a pixel (R, G, B, A), rows top to bottom.
struct RgbaImage {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ApplicationContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> content_security_policy;
    Url dev_url;
    std::string frontend_dist;
    BundleSettings bundle;
    PackageInfo package;
    std::optional<RgbaImage> default_window_icon;
    AssetTable assets;
    std::map<std::string, PermissionManifest> manifests;
    PermissionTable permissions;
};

}  // namespace halven::shell
