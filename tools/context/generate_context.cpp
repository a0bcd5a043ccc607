// Build step: turns src/app.conf.json, the plugins' permission definitions and the default
// window icon into the function that builds the ApplicationContext.
//
//   generate_context <app.conf.json> <permissions.json> <icon 32x32.png> <output.cpp>
//
// Everything is checked here, at build time, so that building the context at start cannot fail:
// the version and the development URL parse, every granted permission exists, the icon is a
// 32 x 32 RGBA image.
#include "platform/shell/context.hpp"
#include "platform/shell/permissions.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

using halven::shell::PermissionManifest;
using nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "generate_context: " << message << "\n";
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

json read_json(const std::string& path) {
    auto value = json::parse(read_file(path), nullptr, false);
    if (value.is_discarded()) fail(path + " is not valid JSON");
    return value;
}

std::string lit(const std::string& text) { return json(text).dump(); }  // JSON strings are C++ literals here

std::string lit_list(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + lit(items[i]);
    return out + "}";
}

std::string permission_id(const std::string& command) {
    std::string id = command;
    for (char& c : id) {
        if (c == '_') c = '-';
    }
    return id;
}

const json& at(const json& object, const char* key, const std::string& where) {
    if (!object.is_object() || !object.contains(key)) fail(where + " lacks " + key);
    return object[key];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: generate_context <app.conf.json> <permissions.json> <icon.png> <output.cpp>");
    const json conf = read_json(argv[1]);
    const json defs = read_json(argv[2]);

    const std::string product = at(conf, "productName", "configuration").get<std::string>();
    const std::string version = at(conf, "version", "configuration").get<std::string>();
    const std::string identifier = at(conf, "identifier", "configuration").get<std::string>();
    if (auto v = halven::shell::SemVer::parse(version); !v) fail(v.error());
    const json& build = at(conf, "build", "configuration");
    const std::string dev_url = at(build, "devUrl", "build").get<std::string>();
    if (auto u = halven::shell::Url::parse(dev_url); !u) fail(u.error());
    const std::string frontend_dist = at(build, "frontendDist", "build").get<std::string>();
    const json& app = at(conf, "app", "configuration");
    if (!at(app, "windows", "app").empty()) fail("windows are created by the application, not listed");
    const json& csp = at(at(app, "security", "app"), "csp", "security");
    const json& bundle = at(conf, "bundle", "configuration");
    const json& mac = at(bundle, "macOS", "bundle");
    const json& dmg = at(mac, "dmg", "macOS");
    const json& package = at(conf, "package", "configuration");

    // Manifests: allow-/deny- for every command, and the namespace's default set.
    std::map<std::string, PermissionManifest> manifests;
    for (const auto& [ns, def] : at(defs, "namespaces", "permissions").items()) {
        PermissionManifest manifest;
        manifest.default_set = at(def, "default", ns).get<std::vector<std::string>>();
        for (const auto& command : at(def, "commands", ns).get<std::vector<std::string>>()) {
            manifest.permissions["allow-" + permission_id(command)].allow.push_back(command);
            manifest.permissions["deny-" + permission_id(command)].deny.push_back(command);
        }
        manifests[ns] = std::move(manifest);
    }

    // The resolved table: one grant per capability, to its windows, for local pages only.
    std::map<std::string, std::vector<std::string>> grants;  // key -> window patterns
    for (const auto& capability : at(conf, "capabilities", "configuration")) {
        auto windows = at(capability, "windows", "capability").get<std::vector<std::string>>();
        auto permissions = at(capability, "permissions", "capability").get<std::vector<std::string>>();
        auto table = halven::shell::resolve_permissions(manifests, permissions, windows, halven::shell::Origin::Local);
        if (!table) fail(table.error());
        for (const auto& [key, list] : table->grants()) {
            if (!grants[key].empty()) fail(key + " is granted by more than one capability");
            grants[key] = windows;
        }
    }

    // The default window icon: 32 x 32, four bytes a pixel.
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[3], &error);
    if (!pixbuf) fail(std::string("cannot read the icon: ") + (error ? error->message : "unknown error"));
    if (gdk_pixbuf_get_width(pixbuf) != 32 || gdk_pixbuf_get_height(pixbuf) != 32) fail("the icon is not 32 x 32");
    if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        g_object_unref(pixbuf);
        pixbuf = with_alpha;
    }
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);

    std::ostringstream out;
    out << "// Generated by tools/context/generate_context from src/app.conf.json; do not edit.\n"
        << "#include \"src/lib/generated/generated_context.hpp\"\n\n#include <cstdint>\n\nnamespace {\n\n"
        << "const std::uint8_t kDefaultWindowIcon[4096] = {";
    for (int y = 0; y < 32; ++y) {
        out << "\n";
        for (int x = 0; x < 32 * 4; ++x) out << static_cast<unsigned>(pixels[y * stride + x]) << ",";
    }
    out << "\n};\n\n}  // namespace\n\nnamespace halven::generated {\n\n"
        << "shell::ApplicationContext build_generated_context(shell::AssetTable assets) {\n"
        << "    using namespace halven::shell;\n    ApplicationContext c;\n"
        << "    c.product_name = " << lit(product) << ";\n"
        << "    c.version = " << lit(version) << ";\n"
        << "    c.identifier = " << lit(identifier) << ";\n";
    if (!csp.is_null()) out << "    c.content_security_policy = " << lit(csp.get<std::string>()) << ";\n";
    out << "    c.dev_url = *Url::parse(" << lit(dev_url) << ");\n"
        << "    c.frontend_dist = " << lit(frontend_dist) << ";\n"
        << "    c.bundle.icons = " << lit_list(at(bundle, "icon", "bundle").get<std::vector<std::string>>()) << ";\n"
        << "    c.bundle.external_binaries = "
        << lit_list(at(bundle, "externalBin", "bundle").get<std::vector<std::string>>()) << ";\n"
        << "    c.bundle.minimum_system_version = " << lit(at(mac, "minimumSystemVersion", "macOS").get<std::string>())
        << ";\n"
        << "    c.bundle.disk_image_window = Size{" << dmg["windowSize"]["width"].get<unsigned>() << ", "
        << dmg["windowSize"]["height"].get<unsigned>() << "};\n"
        << "    c.bundle.disk_image_app = Position{" << dmg["appPosition"]["x"].get<int>() << ", "
        << dmg["appPosition"]["y"].get<int>() << "};\n"
        << "    c.bundle.disk_image_applications_link = Position{" << dmg["applicationFolderPosition"]["x"].get<int>()
        << ", " << dmg["applicationFolderPosition"]["y"].get<int>() << "};\n"
        << "    c.package.name = " << lit(at(package, "name", "package").get<std::string>()) << ";\n"
        << "    c.package.version = *SemVer::parse(" << lit(version) << ");\n"
        << "    c.package.authors = " << lit(at(package, "authors", "package").get<std::string>()) << ";\n"
        << "    c.package.description = " << lit(at(package, "description", "package").get<std::string>()) << ";\n"
        << "    c.package.package_name = " << lit(at(package, "packageName", "package").get<std::string>()) << ";\n"
        << "    c.default_window_icon = RgbaImage{std::span<const std::uint8_t>(kDefaultWindowIcon), 32, 32};\n"
        << "    c.assets = std::move(assets);\n";
    for (const auto& [ns, manifest] : manifests) {
        out << "    {\n        PermissionManifest& m = c.manifests[" << lit(ns) << "];\n"
            << "        m.default_set = " << lit_list(manifest.default_set) << ";\n";
        for (const auto& [id, permission] : manifest.permissions) {
            out << "        m.permissions[" << lit(id) << "] = Permission{" << lit_list(permission.allow) << ", "
                << lit_list(permission.deny) << "};\n";
        }
        out << "    }\n";
    }
    out << "    PermissionTable::Map table;\n";
    for (const auto& [key, windows] : grants) {
        out << "    table[" << lit(key) << "].push_back(CommandGrant{Origin::Local, {";
        for (std::size_t i = 0; i < windows.size(); ++i)
            out << (i ? ", " : "") << "WindowPattern(" << lit(windows[i]) << ")";
        out << "}, {}});\n";
    }
    out << "    c.permissions = PermissionTable(std::move(table));\n    return c;\n}\n\n"
        << "shell::ApplicationContext generated_context_thread_body(shell::AssetTable assets) {\n"
        << "    return build_generated_context(std::move(assets));\n}\n\n}  // namespace halven::generated\n";
    g_object_unref(pixbuf);

    const std::string text = out.str();
    std::ifstream existing(argv[4], std::ios::binary);
    if (existing && std::string((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>()) == text) {
        return 0;
    }
    std::ofstream file(argv[4], std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
}
