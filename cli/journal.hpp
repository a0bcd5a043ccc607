#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halven::api_process {

// The framing of the record journal (records.journal beside records.json): the changes made
// since the records file was last written, one entry per acknowledged change, so that a change
// costs one flushed append however many records are stored.
//
// Layout, integers little-endian:
//   header  "HALVEN-CLI-JOURNAL-1\n", u64 size and u64 fingerprint of the records file that the
//           entries apply to (a journal left from before the file was rewritten names another
//           file and is ignored)
//   entry   u32 body length, u64 fingerprint of the body, body: one byte for the kind of change
//           and its payload (see RecordStore)
// An entry that a crash cut short, or whose fingerprint does not match, ends the journal: it was
// never acknowledged, and it and everything after it are dropped.

struct JournalHeader {
    uint64_t snapshot_size = 0;
    uint64_t snapshot_fingerprint = 0;
};

inline constexpr size_t kJournalHeaderSize = 21 + 8 + 8;
// Larger than any change can be: a gRPC request holds at most 4 MiB.
inline constexpr size_t kMaxJournalEntry = 16u << 20;

// 64-bit FNV-1a: finds torn and garbled writes, not forgeries (the folder is the user's own).
uint64_t fingerprint(std::string_view data);

std::string encode_journal_header(const JournalHeader& header);
// Empty when `data` does not begin with a complete header of this format.
std::optional<JournalHeader> decode_journal_header(std::string_view data);

std::string encode_journal_entry(char kind, std::string_view payload);

struct JournalEntry {
    char kind = 0;
    std::string_view payload;  // into the data given to decode_journal_entries
};

struct JournalEntries {
    std::vector<JournalEntry> entries;
    size_t end = 0;  // offset just past the last whole entry
};

// The whole entries of `data` from `offset` (just past the header, or past an entry) on, up to
// the first one that is cut short or garbled.
JournalEntries decode_journal_entries(std::string_view data, size_t offset);

}  // namespace halven::api_process
