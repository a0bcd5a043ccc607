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
// Each entry is flushed to disk before the change is acknowledged and before the next entry is
// written, and a torn tail is cut off, durably, before the next entry takes its place; so a crash
// can tear only the last one. What it leaves has no shape to go by: an entry cut short or garbled,
// zeros where the size grew but the data never arrived, or, in a journal of a build that did not
// make the cut durable first, part or all of a newer entry over the start of an older, longer torn
// one and the older one's rest after it. So a bad entry that no whole entry follows anywhere is
// torn and dropped, with every whole entry before it; it may also be the last acknowledged change,
// damaged since, which no reader can tell apart. A bad entry with a whole entry after it is
// damage, and so are two or more bad entries whose lengths frame them to the end of the file,
// which no crash leaves: reading on past them, or writing over them, would lose acknowledged
// changes.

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
    size_t offset = 0;         // where the entry begins in that data
};

// What follows the last whole entry.
enum class JournalRest {
    Nothing,  // the end of the data
    Torn,     // bad, and no whole entry after it: what a crash left of the last change
    Damaged,  // a bad entry with a whole entry after it, or bad entries framed to the end
};

struct JournalEntries {
    std::vector<JournalEntry> entries;
    size_t end = 0;  // offset just past the last whole entry, where a torn or bad entry begins
    JournalRest rest = JournalRest::Nothing;
};

// The whole entries of `data` from `offset` (just past the header, or past an entry) on, up to
// the first one that is cut short or garbled, and what that one is. `kinds` are the kinds of
// entry there are; they narrow the search for whole entries past a bad one.
JournalEntries decode_journal_entries(std::string_view data, size_t offset, std::string_view kinds);

}  // namespace halven::api_process
