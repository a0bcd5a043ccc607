// Feeds arbitrary bytes to the journal reader and the nesting scan: no crash, every entry read
// lies within the data and is written back to exactly the bytes it was read from, `end` is where
// the last whole entry ends, and what follows it is nothing exactly when `end` is the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/journal.hpp"
#include "cli/json_limits.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check_entries(std::string_view data, size_t offset) {
    using halven::api_process::JournalRest;
    halven::api_process::JournalEntries entries = halven::api_process::decode_journal_entries(data, offset, "PR");
    size_t at = offset;
    for (const halven::api_process::JournalEntry& e : entries.entries) {
        std::string again = halven::api_process::encode_journal_entry(e.kind, e.payload);
        require(e.offset == at);
        require(at + again.size() <= data.size());
        require(data.substr(at, again.size()) == again);
        at += again.size();
    }
    require(entries.end == at);
    require((entries.rest == JournalRest::Nothing) == (entries.end >= data.size()));
    // What follows the last whole entry reads as no entry at all, and as the same kind of rest.
    if (entries.end < data.size()) {
        halven::api_process::JournalEntries rest =
            halven::api_process::decode_journal_entries(data.substr(entries.end), 0, "PR");
        require(rest.entries.empty());
        require(rest.rest == entries.rest);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::string_view data(reinterpret_cast<const char*>(bytes), size);
    if (auto header = halven::api_process::decode_journal_header(data)) {
        require(halven::api_process::encode_journal_header(*header) ==
                data.substr(0, halven::api_process::kJournalHeaderSize));
        check_entries(data, halven::api_process::kJournalHeaderSize);
    }
    check_entries(data, 0);
    auto depth = halven::api_process::check_json_depth(data);
    require(depth || depth.error().find('\n') == std::string::npos);
    return 0;
}
