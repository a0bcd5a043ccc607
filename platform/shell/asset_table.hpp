// The compiled-in web assets and the rule by which the page server answers a request.
//
// Each asset is stored as one complete Brotli stream in the program's read-only data and is
// decompressed into a fresh buffer on every request; nothing decompressed is kept.
#pragma once

#include "platform/base/percent_decoding.hpp"

#include "platform/base/expected.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halven::shell {

struct ScriptHash {
    enum class Kind { Script, Style };
    Kind kind = Kind::Script;
    std::string text;  // "'sha256-<base64>'"
};

class AssetTable {
public:
    // Path ("/index.html") to the stored Brotli stream; the bytes are referenced, never copied.
    using Entries = std::map<std::string, std::span<const std::uint8_t>, std::less<>>;

    AssetTable() = default;
    AssetTable(Entries entries, std::vector<ScriptHash> global_hashes,
               std::map<std::string, std::vector<ScriptHash>, std::less<>> page_hashes = {});

    // The plain bytes of the entry at exactly this path, or nothing. A damaged stream gives an
    // error rather than a partial body.
    std::optional<halven::Expected<std::vector<std::uint8_t>, std::string>> get(std::string_view path) const;
    bool contains(std::string_view path) const { return entries_.find(path) != entries_.end(); }
    const Entries& entries() const { return entries_; }
    // The global hashes followed by those of the page at html_path.
    std::vector<ScriptHash> script_hashes(std::string_view html_path) const;

private:
    Entries entries_;
    std::vector<ScriptHash> global_hashes_;
    std::map<std::string, std::vector<ScriptHash>, std::less<>> page_hashes_;
};

// Decompresses one complete Brotli stream; the buffer starts at the stored size.
halven::Expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> stored);

// Request paths are percent-decoded as the page's URL carries them.
using halven::percent_decode;

// The content type that a file name's extension implies ("text/html", "text/javascript", ...).
std::string_view content_type_for(std::string_view path);

struct ServedAsset {
    std::string key;  // the entry that was found, e.g. "/index.html"
    std::vector<std::uint8_t> body;
    std::string content_type;
};

// The page server's lookup: the request path, percent-decoded, without one trailing "/", gives
// the key "/<path>" ("/index.html" for an empty path); then key + ".html", key + "/index.html"
// and finally "/index.html" are tried. The error names the path when nothing is found.
halven::Expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace halven::shell
