// Arbitrary text as the page or a second launch would send it.
//
// - As a bridge message ({"cmd": ..., "args": ...}): the command name is split into plugin and
//   command and checked against a permission table; a split must give back the name it came
//   from, and the table must allow only what it lists.
// - As a launch message: whatever decodes must encode and decode to the same launch.
// - As a request path: the page server must always answer from a table that holds
//   /index.html, with an entry that is one of the lookup's candidates and its exact bytes, or
//   name the damaged entry that it could not read.
// - As stored bytes: whatever decompresses must compress and decompress to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <nlohmann/json.hpp>

#include "platform/base/log.hpp"
#include "platform/shell/asset_table.hpp"
#include "platform/shell/permissions.hpp"
#include "platform/shell/single_instance.hpp"

namespace {

using namespace halven::shell;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
        finding("could not compress a stored asset");
    out.resize(size);
    return out;
}

struct Site {
    std::map<std::string, std::string> plain{
        {"/index.html", "<!doctype html><title>home</title>"},
        {"/about.html", "<p>about</p>"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/assets/app.js", "console.log(1)"},
        {"/a b%.css", "body{}"},
    };
    std::map<std::string, std::vector<std::uint8_t>> stored;
    AssetTable table;
    PermissionTable permissions;

    Site() {
        AssetTable::Entries entries;
        for (const auto& [path, text] : plain) stored[path] = compress(text);
        // A stream cut short: reading it must fail, not serve part of it.
        stored["/broken.js"] = compress("let a = 'a long enough body to be cut in the middle';");
        stored["/broken.js"].resize(stored["/broken.js"].size() / 2);
        for (const auto& [path, bytes] : stored) entries.emplace(path, std::span<const std::uint8_t>(bytes));
        table = AssetTable(std::move(entries), {});
        PermissionTable::Map grants;
        grants["plugin:event|listen"] = {CommandGrant{Origin::Local, {WindowPattern("main*")}, {}}};
        permissions = PermissionTable(std::move(grants));
    }
};

void check_bridge_message(const Site& site, std::string_view text) {
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
        return;
    const std::string command = message["cmd"].get<std::string>();
    if (auto split = split_plugin_command(command)) {
        if (split->plugin.empty() || split->command.empty()) finding("a plugin command split into an empty part");
        if ("plugin:" + split->plugin + "|" + split->command != command) finding("a split lost part of its command");
        if (split->plugin.find('|') != std::string::npos) finding("the plugin name holds the bar");
    } else if (split.error().find(command) == std::string::npos) {
        finding("a refused command name is not named in its error");
    }
    for (std::string_view label : {"main", "main-2", "other", ""}) {
        for (Origin origin : {Origin::Local, Origin::Remote}) {
            const bool allowed = check_plugin_call(site.permissions, command, origin, label).has_value();
            const bool expected =
                command == "plugin:event|listen" && origin == Origin::Local && label.starts_with("main");
            if (allowed != expected) finding("the permission check disagrees with its table");
        }
    }
}

void check_launch(std::string_view text) {
    // Any bytes can be a launch's argument or folder, and are handed over unchanged.
    const SecondLaunch raw{{std::string(text), ""}, std::string(text)};
    auto sent = decode_launch(encode_launch(raw));
    if (!sent || sent->args != raw.args || sent->cwd != raw.cwd) finding("a launch of any bytes changed on its way");
    auto launch = decode_launch(text);
    if (!launch) return;
    auto again = decode_launch(encode_launch(*launch));
    if (!again) finding("an encoded launch does not decode");
    if (again->args != launch->args || again->cwd != launch->cwd) finding("a launch changed on its way round");
}

void check_request_path(const Site& site, std::string_view path) {
    auto served = serve_asset(site.table, path);
    if (!served) {
        if (served.error().find("/broken.js") == std::string::npos) finding("a lookup failed with /index.html present");
        return;
    }
    auto it = site.plain.find(served->key);
    if (it == site.plain.end()) finding("served an entry that is not readable");
    if (std::string_view(reinterpret_cast<const char*>(served->body.data()), served->body.size()) != it->second)
        finding("served other bytes than the entry holds");
    if (served->content_type != content_type_for(served->key)) finding("served with another content type");

    std::string decoded = percent_decode(path);
    if (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
    if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
    const std::string key = "/" + (decoded.empty() ? std::string("index.html") : decoded);
    if (served->key != key && served->key != key + ".html" && served->key != key + "/index.html" &&
        served->key != "/index.html")
        finding("served an entry that is none of the lookup's candidates");
}

void check_stored_bytes(std::span<const std::uint8_t> bytes) {
    auto plain = brotli_decompress(bytes);
    if (!plain) {
        if (plain.error().empty()) finding("a decompression error without a text");
        return;
    }
    const std::string text(plain->begin(), plain->end());
    auto again = brotli_decompress(compress(text));
    if (!again || *again != *plain) finding("decompressed bytes did not survive a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The lookup logs every miss; the fuzzer has no use for the lines.
    halven::log::set_sink([](halven::log::Level, std::string_view, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Site* site = new Site;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_bridge_message(*site, text);
    check_launch(text);
    check_request_path(*site, text);
    check_stored_bytes(std::span<const std::uint8_t>(data, size));
    return 0;
}
