/*
 * Turns a request path into a decompressed body with a content type, from Brotli streams keyed by
 * path. serve_asset normalises the path and asks get for each candidate key in turn. get hands the
 * referenced stream to brotli_decompress, which fills a new buffer each time. content_type_for
 * reads the type from the key that was found. script_hashes is apart from serving: it joins the
 * global hashes with one page's.
 */
#include "platform/shell/asset_table.hpp"

#include "platform/base/log.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace halven::shell {
namespace {

constexpr std::string_view kTarget = "halven_shell::assets";

}  // namespace

AssetTable::AssetTable(Entries entries, std::vector<ScriptHash> global_hashes,
                       std::map<std::string, std::vector<ScriptHash>, std::less<>> page_hashes)
    : entries_(std::move(entries)), global_hashes_(std::move(global_hashes)), page_hashes_(std::move(page_hashes)) {}

// Three outcomes: no entry gives nullopt, a readable entry its bytes, a damaged one an error, so
// callers can tell a missing path from a broken asset.
std::optional<halven::Expected<std::vector<std::uint8_t>, std::string>> AssetTable::get(std::string_view path) const {
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return brotli_decompress(it->second);
}

std::vector<ScriptHash> AssetTable::script_hashes(std::string_view html_path) const {
    // Copied, with the global hashes first; a page with no entry of its own gets just the global
    // list.
    std::vector<ScriptHash> hashes = global_hashes_;
    if (auto it = page_hashes_.find(html_path); it != page_hashes_.end()) {
        hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    }
    return hashes;
}

halven::Expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return halven::Unexpected(std::string("unable to create a Brotli decoder"));
    // At least 64 bytes, so that an empty stored span still leaves room for the decoder to write;
    // a 10-byte stream starts with 64.
    std::vector<std::uint8_t> out(std::max<std::size_t>(stored.size(), 64));
    std::size_t available_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    std::size_t written = 0;
    for (;;) {
        // Recomputed from written on every pass, because the resize below can move the buffer and
        // leave old pointers dangling.
        std::size_t available_out = out.size() - written;
        std::uint8_t* next_out = out.data() + written;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        written = out.size() - available_out;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // All input is handed over at once, so input left over after a finished stream means
            // extra bytes, and the whole asset fails.
            if (available_in != 0) return halven::Unexpected(std::string("trailing bytes after the Brotli stream"));
            out.resize(written);
            return out;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            // Doubles until the output fits, 64 to 128 to 256; the decoder keeps its state and
            // resumes where it stopped.
            out.resize(out.size() * 2);
            continue;
        }
        // The whole stored stream was already given, so a request for more input means it was cut
        // short.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            return halven::Unexpected(std::string("truncated Brotli stream"));
        }
        return halven::Unexpected(std::string("damaged Brotli stream: ") +
                                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
}

std::string_view content_type_for(std::string_view path) {
    struct Type {
        std::string_view extension;
        std::string_view content_type;
    };
    static constexpr std::array<Type, 14> kTypes{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
    }};
    // Only the last path segment counts, so a dot in a folder name is ignored: "/v1.2/readme" has
    // no extension and gets application/octet-stream. Matching is case-sensitive, so ".PNG" is not
    // found.
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view extension = name.substr(dot);
        for (const auto& type : kTypes) {
            if (type.extension == extension) return type.content_type;
        }
    }
    return "application/octet-stream";
}

halven::Expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path) {
    // Only one leading and one trailing slash are removed: "/docs/" gives the key "/docs", tried
    // as "/docs", "/docs.html", "/docs/index.html", then "/index.html".
    std::string path = percent_decode(request_path);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const std::string key = "/" + path;
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        auto body = table.get(candidate);
        if (!body) {
            halven::log::write(halven::log::Level::Debug, kTarget, "asset " + candidate + " not found");
            continue;
        }
        // A damaged candidate ends the search with an error; later candidates are not tried.
        if (!*body) return halven::Unexpected("asset " + candidate + " cannot be read: " + body->error());
        // The type comes from the key found, not from the request: "/docs" served from
        // "/docs/index.html" is text/html.
        return ServedAsset{candidate, std::move(**body), std::string(content_type_for(candidate))};
    }
    halven::log::error(kTarget, "asset not found: " + key);
    return halven::Unexpected("asset not found: " + key);
}

}  // namespace halven::shell
